# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DIN=page.1 -DOUT=out/page.1 -DVERSION=x.y.z -P SetVersion.cmake:
# the page with @ZELM_VERSION@ replaced, and nothing else of it touched
# (configure_file would also take the @ of "$@" in its examples).
file(READ "${IN}" text)
string(REPLACE "@ZELM_VERSION@" "${VERSION}" text "${text}")
file(WRITE "${OUT}" "${text}")
