#!/usr/bin/env bash
# Builds freightdesk-cli and walks through the data tools on a small example:
# a request parcel with an enciphered envelope, its wire frame, and the two
# compressed forms of its image.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target freightdesk-cli
cli=build/cli/freightdesk-cli
key=FreightDeskTransferKey
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/request.json" <<'JSON'
{"fields":[
  {"name":"SystemFlag","cipher":"Task_Request"},
  {"name":"TaskId","type":6,"attr":1,"value":107},
  {"name":"SessionId","type":7,"attr":1,"value":123456789012},
  {"name":"SQLCommand","type":34,"attr":1,"value":"insert into Table_installation values ('运价大全')"}
]}
JSON

echo "== request parcel, as JSON"
cat "$work/request.json"
"$cli" parcel encode --wire --key "$key" "$work/request.json" >"$work/request.wire"
echo "== its wire frame: $(wc -c <"$work/request.wire") bytes, starting"
head -c 64 "$work/request.wire" | od -A d -c | head -n 4
echo "== decoded again, enciphered fields shown under the transfer key"
"$cli" parcel decode --wire --key "$key" "$work/request.wire"

"$cli" parcel encode --key "$key" "$work/request.json" >"$work/request.img"
for mode in gzip lzo; do
    "$cli" compress --mode $mode <"$work/request.img" >"$work/request.$mode"
    "$cli" decompress --mode $mode <"$work/request.$mode" | cmp - "$work/request.img"
    echo "== $mode form: $(wc -c <"$work/request.img") -> $(wc -c <"$work/request.$mode") bytes, round trip ok"
done

echo "== the lenient JSON reader"
printf "{ModuleList:[{FileName:'a.exe'; FileType=>1, FileVersion:3,},] # upgrade list\n}" | "$cli" json
