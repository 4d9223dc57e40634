#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are the example lines of the formats and the fixtures of the unit
tests. Inputs that carry several files hold them one after another, each
ended by the line "====" (see fuzz_support.h). Crash inputs of fixed findings
are kept beside these files under names of their own (regression-*), and so
are the inputs merged in from long runs (SHA-1 names); this script leaves them
alone.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SEP = "\n====\n"


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def parts(*texts):
    return SEP.join(texts)


# Key-value files: file, key, value.
kv_lines = [
    ("key=", "key", "x"), ("key= ", "key", "a b"), ('key=""', "key", "v"),
    ('key="a b"', "key", "c"), ("key=a=b", "key", "a=b"), (" key = value ", "key", "value2"),
    ("KEY=value", "key", "v"), ("#key=value\n;key=value\n #key=value", "key", "v"),
    ("key=1\nkey=2", "key", "3"), ("a = 1", "a", "x"), ("last=1", "new", "2"),
    ("", "a", "b"), ('support_emmc_boot="yes"\nunique="tarn_x86_64_ds7"\n', "support_emmc_boot", "no"),
    ("[section]\nkey=value\n", "key", "yess"), ('  "x y"  =  "x y"  ', "x y", "z"),
    ("=key=1\n", "key", "2"), ("key\n", "key", "value"),
]
for i, (text, key, value) in enumerate(kv_lines):
    put("keyvalue", "example-%02d" % i, parts(text, key, value))

# Checksum files against the fixed directory of checksum_fuzz.cc.
put("checksum", "file-line", "891568578 3 abc 3 294\n")
put("checksum", "trailer", "891568578 3 abc 3 294\n# Tarncksum 3 3 294\n")
put("checksum", "trailer-mismatch", "891568578 3 abc 3 294\n#Tarncksum 4 3 294\n")
put("checksum", "all", "891568578 3 abc 3 294\n0 6 link 6 0\n0 0 fifo 51 1824\n0 0 empty 0 2767\n"
    "39020663 4100 boot/rd.bin 4100 456\n1159049304 69 zImage 79 347\n# Tarncksum 4178 4239 5688\n")
put("checksum", "link", "0 6 link 6 0\n")
put("checksum", "fifo", "0 0 fifo 51 1824\n")
put("checksum", "empty", "\t 0 0 empty 0 2767\n")
put("checksum", "subdir", "39020663 4100 boot/rd.bin 4100 456\n")
put("checksum", "long-field", "1234567890123456789 3 abc 3 294\n")
put("checksum", "comment", "# something else\n")
put("checksum", "blank-line", "\n")

# cksum output: output, CRC, size.
put("cksum_output", "iso", parts("3890039452 3 abc", "3890039452", "3"))
put("cksum_output", "posix", parts("1219131554 3", "1219131554", "3"))
put("cksum_output", "no-size", parts("12345\n", "12345", ""))
put("cksum_output", "long", parts("1234567890123456789 12 name\n", "123456789012345", "12"))

# Partition-table lines as the stand-in prints them.
put("sfdisk", "sda1", "/dev/sda1        2048    4982527    4980480  fd  Linux raid autodetect\n")
put("sfdisk", "sda3", "/dev/sda3     1333332    9999999    8666668  83  Linux\n")
put("sfdisk", "legacy", "/dev/sda1          63     530144     530082  83  Linux\n")
put("sfdisk", "no-type", "/dev/sda2 1 2 3 82\n")


# FIS directory images of 64 KiB: the layout of the simulated appliance.
def fis_image(entries, fill=b"\xff"):
    image = b""
    for name, base, size, length in entries:
        record = name.encode()[:16].ljust(16, b"\0")
        record += struct.pack("<IIIII", base, 0, size, 0, length)
        record = record.ljust(256, b"\0")
        image += record
    return image.ljust(65536, fill)


layout = [("RedBoot", 0x000000, 0x080000, 0x30000), ("zImage", 0x080000, 0x300000, 0x180000),
          ("rd.gz", 0x380000, 0x400000, 0x200000), ("vendor", 0x780000, 0x040000, 0x8000),
          ("RedBoot Config", 0x7c0000, 0x001000, 0x1000), ("FIS directory", 0x7e0000, 0x010000, 0x1000)]
put("fis", "appliance", fis_image(layout))
put("fis", "empty", fis_image([]))
put("fis", "tight", fis_image([(n, b, s if n != "rd.gz" else 0x200000, l) for n, b, s, l in layout]))
put("fis", "full", fis_image(layout * 50, b"\0"))

# Mount tables.
put("mounts", "crafted",
    "/dev/md0 / ext4 rw,relatime 0 0\n"
    "/dev/vg1/volume_1 /volume1 btrfs rw,relatime 0 0\n"
    "/dev/sdq1 /volumeUSB1/usbshare vfat rw,noatime 0 0\n"
    "/dev/vg1/volume_2 /volume2 ext4 ro,relatime 0 0\n"
    "none /volume3 aufs rw 0 0\n"
    "/dev/vg1/volume_4 /volume\\0404 ext4 rw 0 0\n"
    "tmpfs /tmp tmpfs rw 0 0\n")
put("mounts", "corrupt", "/dev/md0 / ext4 rw,corrupt 0 0\nproc /proc proc rw 0 0\n")
put("mounts", "short", "/dev/md0 /\n")

# Machine identity: serial, interface count, addresses, processor.
cpuinfo = ("processor\t: 0\nBogoMIPS\t: 50.00\n"
           "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 cpuid\n"
           "CPU implementer\t: 0x41\nCPU architecture: 8\nCPU variant\t: 0x0\nCPU part\t: 0xd03\n"
           "CPU revision\t: 4\n\nprocessor\t: 1\nCPU implementer\t: 0x41\n"
           "CPU part\t: 0xd03 CPU revision\t: 4\n")
put("proc", "appliance", parts("2150PQN812345\n", "2\n", "001132aabbcc\n001132aabbcd\n001132ffffff\n", cpuinfo))
put("proc", "one-netif", parts("2150PQN812345", "1", "001132aabbcc", "processor\t: 0\n"))

# Volume table and mount table.
put("volume", "four-rows", parts(
    "/dev/vg1000/lv /volume1 normal none loc-internal cnr-internal\n"
    "/dev/vg1001/lv /volume2 crashed building loc-eunit cnr-eunit\n"
    "/dev/sdq1 /volumeUSB1/usbshare normal none loc-usb cnr-cross\n"
    "/dev/sdr1 /volumeSATA1/satashare normal none loc-esata other\n",
    "/dev/vg1/volume_1 /volume1 btrfs rw,relatime 0 0\n"
    "/dev/sdq1 /volumeUSB1/usbshare vfat rw,noatime 0 0\n"
    "/dev/vg1/volume_2 /volumeX2 ext4 rw,relatime 0 0\n"))
put("volume", "gluster", parts("/dev/a /volumeGluster1 normal none loc-internal cnr-internal\n",
                               "/dev/x /volume12/@sharebin ext4 rw 0 0\n"))

# Service descriptions: base, override, run-time.
base = '{"auto_start": "yes", "init_job_map": {"upstart": ["svc"]}}'
put("servicecfg", "minimal", parts(base, "", ""))
put("servicecfg", "override-no", parts(base, '{"auto_start": "no"}', ""))
put("servicecfg", "custom", parts(
    '{"auto_start": "yes", "is_package": "yes", "custom": ["a"], "required_resource": {"volume": ["/volume1"]},'
    ' "init_job_map": {"upstart": ["svc"], "sysv": ["S1"]}, "required_tarnservice": ["x"]}',
    '{"pause": "yes"}', '{"custom": ["osprey-upgrade", "b", "b"]}'))
put("servicecfg", "empty-sysv", parts('{"auto_start": "yes", "init_job_map": {"upstart": ["svc"], "sysv": []}}', "", ""))
put("servicecfg", "runtime-array", parts('{"auto_start": "pause", "init_job_map": {"upstart": ["s"]}}', "", "[1, 2]"))

# Version records: system tarninfo.conf, system VERSION, package VERSION.
conf = 'unique="tarn_x86_64_ds7"\nos_name="Osprey"\n'
system = ('majorversion="6"\nminorversion="2"\nbuildphase="GM"\nbuildnumber="7321"\n'
          'productversion="6.2"\n')
package = ('unique="tarn_x86_64_ds7"\nmajorversion="6"\nminorversion="2"\nbuildphase="2"\n'
           'buildnumber="7393"\nproductversion="6.2"\nextractsize=1000\npackageextractsize=100\n'
           'indexdbextractsize=10\ntarnhdpackimgextractsize=10\n')
put("version", "upgrade", parts(conf, system, package))
put("version", "old-system", parts(conf, system.replace("7321", "5000").replace('"2"', '"0"'), package))
put("version", "minor-123", parts(conf, system.replace('minorversion="2"', 'minorversion="123"'), package))
put("version", "no-productversion", parts('unique="x"\n', 'majorversion=4\nminorversion=3\nbuildphase=beta\nbuildnumber=4000\n', package))
put("version", "major-0", parts(conf, system, package.replace('majorversion="6"', 'majorversion="0"')))

# Hook table input: the installed VERSION.
for build in ("23722", "23723", "7320", "7424", ""):
    put("hooks", "build-" + (build or "none"), 'majorversion="7"\nbuildnumber="%s"\n' % build)

# Compatibility check: strings file, system VERSION, Quillpad INFO.
strings = ('not_enough_version="Please update to %s first."\n'
           'full_volume_desc="The volume is full."\n'
           'ldap_with_pwx_desc="LDAP server runs in the cluster."\n'
           'not_supported_pkg_for_pwx="Not supported in a cluster: %s"\n'
           'block_new_osprey_dr_desc="Disaster recovery blocks the update."\n'
           'incompatible_desc="Incompatible packages:"\n'
           'never_support_desc="Packages no longer supported:"\n'
           'update_to_quill3="Update Quillpad to 3."\n'
           'update_to_quill3_and_replace_cloud="Update Quillpad to 3 and replace Driftbay."\n')
put("compat", "current", parts(strings, system.replace("7321", "7393"), 'version="2.4.1"\n'))
put("compat", "old-release", parts(strings, system.replace("7321", "7000").replace('minorversion="2"', 'minorversion="0"'), 'version="3.0"\n'))
put("compat", "percent", parts('not_enough_version="%d %n %s %s %%"\nincompatible_desc="%s%s"\n',
                               system.replace("7321", "5000"), 'version="0.9"\n'))
