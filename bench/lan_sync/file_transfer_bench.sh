#!/bin/bash
# Throughput of one file through the hub: a hosting device (the hub driver) in namespace A
# and two members (the file member driver) in B and C on a bridge, in namespaces made and
# removed here. B sends a file to C: the upload B -> A, the download A -> C, both hops, and
# the CPU seconds of each process. Root only.
# Usage: file_transfer_bench.sh BUILD_DIR [MIB]
set -euo pipefail
BUILD=${1:?build directory}; MIB=${2:-1024}
. "$(dirname "$0")/netns_bridge.sh" 73
head -c $((MIB * 1048576)) /dev/urandom > "$D/source.bin"
for s in a b c; do mkfifo "$D/in-$s"; sleep 100000 > "$D/in-$s" & PIDS+=($!); done
ip netns exec $A "$BUILD/tests/lan_sync/lan_hub_driver" --link-file "$D/link" --interval 5 --lan-folder "$D/lan-a" \
  < "$D/in-a" > "$D/a.out" &
HUB=$!; PIDS+=($HUB)
for _ in $(seq 300); do [ -s "$D/link" ] && break; sleep 0.1; done
MEMBER="$BUILD/tests/lan_sync/lan_file_member_driver"
ip netns exec $B "$MEMBER" --link-file "$D/link" --name B --lan-folder "$D/lan-b" < "$D/in-b" > "$D/b.out" &
MB=$!; PIDS+=($MB)
ip netns exec $C "$MEMBER" --link-file "$D/link" --name C --lan-folder "$D/lan-c" < "$D/in-c" > "$D/c.out" &
MC=$!; PIDS+=($MC)
wait_for() { for _ in $(seq 6000); do grep -q "$2" "$1" && return 0; sleep 0.1; done; echo "timed out: $2" >&2; exit 1; }
wait_for "$D/b.out" '"event":"joined"'; wait_for "$D/c.out" '"event":"joined"'
CID=$(grep '"event":"joined"' "$D/c.out" | sed 's/.*"peerId":"\([0-9a-f]*\)".*/\1/')
cpu() { awk '{print ($14 + $15) / 100}' "/proc/$1/stat"; }
A0=$(cpu $HUB); B0=$(cpu $MB); C0=$(cpu $MC)
START=$(date +%s.%N)
echo "send bench-1 $CID $D/source.bin" > "$D/in-b"
wait_for "$D/b.out" '"event":"sent"'
wait_for "$D/c.out" '"event":"received"'
END=$(date +%s.%N)
A1=$(cpu $HUB); B1=$(cpu $MB); C1=$(cpu $MC)
grep -q '"outcome":"ok"' "$D/b.out" || { grep '"event":"sent"' "$D/b.out"; exit 1; }
UP=$(grep '"event":"sent"' "$D/b.out" | sed 's/.*"seconds":\([0-9.e+-]*\).*/\1/')
DOWN=$(grep '"event":"received"' "$D/c.out" | sed 's/.*"seconds":\([0-9.e+-]*\).*/\1/')
awk -v mib="$MIB" -v up="$UP" -v down="$DOWN" -v s="$START" -v e="$END" \
    -v a="$(echo "$A1 - $A0" | bc)" -v b="$(echo "$B1 - $B0" | bc)" -v c="$(echo "$C1 - $C0" | bc)" 'BEGIN {
  mb = mib * 1.048576; gib = mib / 1024
  printf "file %d MiB\n", mib
  printf "upload B->A (staging included): %.2f s, %.0f MB/s\n", up, mb / up
  printf "download A->C: %.2f s, %.0f MB/s\n", down, mb / down
  printf "member to member, end to end: %.2f s, %.0f MB/s\n", e - s, mb / (e - s)
  printf "CPU s per GiB: hub %.2f, sender %.2f, receiver %.2f\n", a / gib, b / gib, c / gib
}'
# One hop: the host's own file to B (staged into the hub's spool, then downloaded).
BID=$(grep '"event":"joined"' "$D/b.out" | sed 's/.*"peerId":"\([0-9a-f]*\)".*/\1/')
A0=$(cpu $HUB); B0=$(cpu $MB)
START=$(date +%s.%N)
echo "send bench-2 $BID $D/source.bin" > "$D/in-a"
wait_for "$D/a.out" '"event":"sent"'
wait_for "$D/b.out" '"event":"received"'
END=$(date +%s.%N)
A1=$(cpu $HUB); B1=$(cpu $MB)
grep '"event":"sent"' "$D/a.out" | grep -q '"outcome":"ok"' || { grep '"event":"sent"' "$D/a.out"; exit 1; }
STAGE=$(grep '"event":"sent"' "$D/a.out" | sed 's/.*"seconds":\([0-9.e+-]*\).*/\1/')
DOWN=$(grep '"event":"received"' "$D/b.out" | sed 's/.*"seconds":\([0-9.e+-]*\).*/\1/')
awk -v mib="$MIB" -v stage="$STAGE" -v down="$DOWN" -v s="$START" -v e="$END" \
    -v a="$(echo "$A1 - $A0" | bc)" -v b="$(echo "$B1 - $B0" | bc)" 'BEGIN {
  mb = mib * 1.048576; gib = mib / 1024
  printf "host A to member B: staging %.2f s, download %.2f s (%.0f MB/s), end to end %.2f s (%.0f MB/s)\n", stage, down, mb / down, e - s, mb / (e - s)
  printf "CPU s per GiB: hub %.2f, receiver %.2f\n", a / gib, b / gib
}'
for s in b c a; do echo quit > "$D/in-$s"; done
sleep 1
