#!/usr/bin/python3
"""Fails when code in the given archive or objects carries an absolute-address
relocation (R_ARM_ABS32 and the like): code that runs before the image fixes
up its addresses may only use addresses derived from the program counter.
Debug sections are not loaded and are not checked."""
import subprocess
import sys

ABSOLUTE = ('R_ARM_ABS32', 'R_ARM_ABS16', 'R_ARM_ABS12', 'R_ARM_ABS8',
            'R_ARM_MOVW_ABS_NC', 'R_ARM_MOVT_ABS', 'R_ARM_GOT32', 'R_ARM_GOT_ABS')

bad = []
for path in sys.argv[1:]:
    out = subprocess.run(['arm-none-eabi-readelf', '-rW', path], check=True,
                         capture_output=True, text=True).stdout
    section = ''
    for line in out.splitlines():
        if line.startswith("Relocation section '"):
            section = line.split("'")[1]
            continue
        fields = line.split()
        if len(fields) >= 3 and fields[2] in ABSOLUTE and '.debug' not in section:
            bad.append('%s %s: %s' % (path, section, line.strip()))
if bad:
    sys.exit('absolute addresses in position-independent code:\n' + '\n'.join(bad))
