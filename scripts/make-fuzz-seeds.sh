#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets from the same fixtures the tests
# use, through freightdesk-cli. Usage: scripts/make-fuzz-seeds.sh BUILD_DIR
set -euo pipefail
cli="${1:-build}/cli/freightdesk-cli"
corpus="$(cd "$(dirname "$0")/.." && pwd)/fuzz/corpus"
mkdir -p "$corpus"/{parcel_load,parcel_text,decrypt,verify_text,gzip,lzo,json}

all_types='{"fields":[{"name":"Int","type":6,"attr":1,"value":-7},{"name":"Id","type":7,"attr":2,"value":9007199254740993},{"name":"Flag","type":11,"attr":1,"value":true},{"name":"Raw","type":32,"attr":1,"value":"00ff10"},{"name":"Text","type":34,"attr":1,"value":"运价大全 V1.2"},{"name":"Bin","type":41,"attr":1,"value":""},{"name":"SystemFlag","cipher":"Task_Request"}]}'
printf '%s' '{"fields":[{"name":"A","type":6,"attr":1,"value":1}]}' | "$cli" parcel encode >"$corpus/parcel_load/single-integer"
printf '%s' "$all_types" | "$cli" parcel encode --key FuzzTransferKey >"$corpus/parcel_load/all-types"
printf '\0\0\0\0\0\0\0\0' >"$corpus/parcel_load/empty"

printf '03A80002A\0B\x0003AA' >"$corpus/parcel_text/ab"
printf '03A8000003A8' >"$corpus/parcel_text/empty"
printf '03A80006\xD4\xCB\xBC\xDB\0Z03AE' >"$corpus/parcel_text/single-byte"

for plain in a Task_Request 0123456789abcdef; do
    printf '%s' "$plain" | "$cli" cipher encrypt --key FuzzTransferKey | tr -d '\n' >"$corpus/decrypt/$plain"
done

printf '103075' >"$corpus/verify_text/chain"
printf '0A0B0C0' >"$corpus/verify_text/odd"

text='freight rate Shanghai Rotterdam 40HQ USD 1200 freight rate Shanghai Hamburg 20GP USD 800'
for mode in gzip lzo; do
    printf '%s' "$text" | "$cli" compress --mode $mode >"$corpus/$mode/text"
    printf '' | "$cli" compress --mode $mode >"$corpus/$mode/empty"
done

printf '%s' '{"ModuleList":[{"FileName":"a.exe","FileType":"1","FileVersion":"3"}]}' >"$corpus/json/modules"
printf '%s' "{name:'x y'; n=>12, list=[1,two,], o:{k=TRUE;};} # c" >"$corpus/json/lenient"
printf '%s' '{a:12, b:1.5, c:0x1F, d:012, e:1.2.3, /* x */ f:[,1]}' >"$corpus/json/values"
