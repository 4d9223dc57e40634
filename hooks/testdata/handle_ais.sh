#!/bin/sh
# Message handler of the high-availability pair: one case branch per message.
HA_PREFIX=/usr/tarn/tarnha
log() {
	echo "$1" >> /tmp/ha/handle_ais.log
}

case "$1" in
"SWITCHOVER")
	log "[SWITCHOVER]"
	;;
"STRUCT  ")
	log "[STRUCT]"
	;;
*)
	log "unknown message $1"
	;;
esac
