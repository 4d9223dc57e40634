# The layers of the program, from the bottom; each is a folder of its own.
# The build adds them in this order, the layer check (scripts/check-layers.sh)
# reads the list from this line and the README's "Source tree" describes them.
set(UPDATER_LAYERS libtarn run checks hooks bootimage updater updpkg)
