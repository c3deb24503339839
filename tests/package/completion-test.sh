#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The installed bash completion for zelmprog, called as bash calls it: each
# line split into COMP_WORDS at bash's word breaks, the function run, COMPREPLY
# compared. Port names come from `zelmprog list` (a stand-in here that prints
# two ports, in the real one's format; the real one lists only what is plugged
# in) or, without it, the file system.
# Usage: completion-test.sh OUT_DIR
set -u
ROOT=$(cd "$1" && pwd)/root
COMPLETION=$ROOT/usr/share/bash-completion/completions/zelmprog
if [ ! -f /usr/share/bash-completion/bash_completion ]; then
  echo "completion-test.sh: bash-completion is not installed" >&2
  exit 1
fi
if [ ! -f "$COMPLETION" ]; then
  echo "FAIL: $COMPLETION is missing (Package.Build failed?)" >&2
  exit 1
fi
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$COMPLETION"
complete -p zelmprog | grep -q -- '-F _zelmprog' || {
  echo "FAIL: sourcing the file registers no completion for zelmprog" >&2
  exit 1
}

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/files" "$T/lister" "$T/nothing" "$T/nolister"
touch "$T/files/blink.hex" "$T/files/blink.bin" "$T/files/other.txt"
cat >"$T/lister/zelmprog" <<'LISTER'
#!/bin/sh
[ "$1" = list ] || exit 1
cat <<'OUT'
/dev/ttyACM1
    by-path    /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0
    driver     cdc_acm
/dev/ttyUSB0
    by-id      /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z9Q-if00-port0
    usb        0403:6001  FTDI FT232R USB UART
    serial     A10K3Z9Q
    driver     ftdi_sio
    latency    1 ms
OUT
LISTER
cat >"$T/nothing/zelmprog" <<'LISTER'
#!/bin/sh
[ "$1" = list ] || exit 1
echo "No adapter port found (looked for /dev/ttyUSB* and /dev/ttyACM*)."
LISTER
chmod +x "$T/nothing/zelmprog"
chmod +x "$T/lister/zelmprog"

# Completes LINE (the cursor at its end); sets COMPREPLY.
complete_line() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=()
  local word='' ch i
  # bash's default COMP_WORDBREAKS: space, quotes, = : and a few more; here
  # space, = and : matter.
  for ((i = 0; i < ${#line}; i++)); do
    ch=${line:i:1}
    case $ch in
      ' ')
        [ -n "$word" ] && COMP_WORDS+=("$word")
        word=''
        ;;
      = | :)
        [ -n "$word" ] && COMP_WORDS+=("$word")
        COMP_WORDS+=("$ch")
        word=''
        ;;
      *) word+=$ch ;;
    esac
  done
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _zelmprog zelmprog "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

failures=0
# line | expected COMPREPLY, sorted, space-separated | PATH folder with the lister
cases=(
  "zelmprog |blank-check checksum erase info list lock read records run serials serve stats verify write|nolister"
  "zelmprog serve --to|--token-file|nolister"
  "zelmprog serve job.toml --socket-group roo|root|nolister"
  "zelmprog bl|blank-check|nolister"
  "zelmprog -q v|verify|nolister"
  "zelmprog -P /dev/ttyUSB0 wr|write|nolister"
  "zelmprog --port=sim:89S52 e|erase|nolister"
  "zelmprog --ch|--chip|nolister"
  "zelmprog write blink.hex --no|--no-verify|nolister"
  "zelmprog --all-|--all-ports|nolister"
  "zelmprog --log-|--log-dir|nolister"
  "zelmprog --rep|--repeat --report|nolister"
  "zelmprog --rec|--records|nolister"
  "zelmprog write blink.hex --serial-f|--serial-format|nolister"
  "zelmprog --serial-format |ascii bcd be le|nolister"
  "zelmprog records --result |failed passed stopped|nolister"
  "zelmprog stats --command p|programming|nolister"
  "zelmprog stats --command r|read run|nolister"
  "zelmprog --serial 1 --serial-at 0x100 wr|write|nolister"
  "zelmprog checksum bl|blink.bin blink.hex|nolister"
  "zelmprog serials |release void|nolister"
  "zelmprog serials release |-|nolister"
  "zelmprog -c |89S51 89S52 89S8253 auto|nolister"
  "zelmprog --chip 89S8|89S8253|nolister"
  "zelmprog --repeat w|write|nolister"
  "zelmprog -v --all-ports --fail-fast --report t.csv --log-dir logs wr|write|nolister"
  "zelmprog --qu|--quiet|nolister"
  "zelmprog --format |bin hex|nolister"
  "zelmprog write --lock |2 3 4|nolister"
  "zelmprog lock |2 3 4|nolister"
  "zelmprog info |-|nolister"
  "zelmprog write bl|blink.bin blink.hex|nolister"
  "zelmprog -P /dev/ttyUSB0 verify blink.h|blink.hex|nolister"
  "zelmprog read o|other.txt|nolister"
  "zelmprog --report o|other.txt|nolister"
  "zelmprog -P |/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3Z9Q-if00-port0 /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0 /dev/ttyACM1 /dev/ttyUSB0 sim:89S51 sim:89S52 sim:89S8253|lister"
  "zelmprog -P |sim:89S51 sim:89S52 sim:89S8253|nothing"
  "zelmprog --port /dev/tty|/dev/ttyACM1 /dev/ttyUSB0|lister"
  "zelmprog --port=/dev/ttyU|/dev/ttyUSB0|lister"
  "zelmprog -P sim:89S8|89S8253|lister"
  "zelmprog -P s|sim:89S51 sim:89S52 sim:89S8253|nolister"
)
cd "$T/files" || exit 1
for c in "${cases[@]}"; do
  IFS='|' read -r line expected lister <<<"$c"
  [ "$expected" = - ] && expected=''
  PATH="$T/$lister:$PATH" complete_line "$line"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$expected" ]; then
    echo "FAIL: \"$line\" completes to [$got], not [$expected]" >&2
    failures=$((failures + 1))
  fi
done

# The file system's ports when there is no zelmprog to ask: whatever this
# machine has, and always the simulated ones.
PATH="$T/nolister" complete_line "zelmprog -P "
want=$(
  compgen -G '/dev/ttyUSB*'
  compgen -G '/dev/ttyACM*'
  compgen -G '/dev/serial/by-id/*'
  printf '%s\n' sim:89S51 sim:89S52 sim:89S8253
)
got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
if [ "$got" != "$(sort <<<"$want")" ]; then
  echo "FAIL: without zelmprog, -P completes to [$got], not the file system's [$want]" >&2
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] || exit 1
echo "completion OK"
