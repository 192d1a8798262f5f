#!/bin/bash
# An idle member: two applications (tessmark-ipc, each with its own home) in namespaces made
# and removed here, A hosting a group (interval 3 s) and B joined by the link. Measured on
# B: CPU over SECONDS idle seconds (/proc/PID/stat) and the connections it opens to the hub
# (TCP SYNs counted by nft in A's namespace); then after one change on B, the connections
# of each 3 s round for a minute, which show whether the exchanges fall back to the idle
# rate. Root only; needs nft.
# Usage: member_idle_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail
BUILD=${1:?build directory}; SECONDS_IDLE=${2:-60}
IPC="$BUILD/src/main/tessmark-ipc"
. "$(dirname "$0")/netns_bridge.sh" 69
declare -A NEXT OUT IN NS
NS[a]=$A; NS[b]=$B
for s in a b; do
  mkdir -p "$D/home-$s"; mkfifo "$D/in-$s"; sleep 100000 > "$D/in-$s" & PIDS+=($!)
  H="$D/home-$s"
  ip netns exec ${NS[$s]} env HOME="$H" XDG_DATA_HOME="$H/data" XDG_STATE_HOME="$H/state" \
    XDG_CONFIG_HOME="$H/config" XDG_RUNTIME_DIR="$H/run" "$IPC" < "$D/in-$s" > "$D/out-$s" 2> "$D/err-$s" &
  eval "PID_$s=$!"; PIDS+=($!)
  NEXT[$s]=1
done
# call SIDE COMMAND ARGS_JSON: prints the answer line.
call() {
  local id=${NEXT[$1]}; NEXT[$1]=$((id + 1))
  echo "{\"id\":$id,\"cmd\":\"$2\",\"args\":$3}" > "$D/in-$1"
  for _ in $(seq 600); do
    local line; line=$(grep -m1 "^{\"id\":$id," "$D/out-$1" || true)
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  echo "no answer to $2 on $1" >&2; exit 1
}
for s in a b; do call $s set_lan_sync_enabled '{"enabled":true}' > /dev/null; done
HOSTED=$(call a start_lan_sync '{"deviceName":"Device A","intervalSeconds":3}')
LINK=$(echo "$HOSTED" | sed 's/.*"invitation":"\([^"]*\)".*/\1/')
PORT=$(echo "$LINK" | sed 's#^[^/]*//[^:]*:\([0-9]*\)/.*#\1#')
call b join_lan_sync "{\"invitation\":\"$LINK\",\"deviceName\":\"Device B\"}" | grep -q '"state":"connected"'
ip netns exec $A nft add table inet tessmark_count
ip netns exec $A nft add chain inet tessmark_count in '{ type filter hook input priority 0; }'
ip netns exec $A nft add rule inet tessmark_count in tcp dport "$PORT" tcp flags '& (syn|ack) == syn' counter
syns() { ip netns exec $A nft list table inet tessmark_count | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
ticks() { awk '{print $14 + $15}' "/proc/$PID_b/stat"; }
sleep 5
hz=$(getconf CLK_TCK)
t0=$(ticks); c0=$(syns); s0=$(date +%s.%N)
sleep "$SECONDS_IDLE"
t1=$(ticks); c1=$(syns); s1=$(date +%s.%N)
awk -v t=$((t1 - t0)) -v hz="$hz" -v c=$((c1 - c0)) -v s0="$s0" -v s1="$s1" 'BEGIN {
  s = s1 - s0
  printf "idle member over %.1f s: %d ms CPU (%.2f %% of a core), %d connections to the hub (%.2f per s)\n",
         s, t * 1000 / hz, 100 * t / hz / s, c, c / s
}'
call b save_text_snippet '{"content":"one change on B"}' > /dev/null
line="after one change on B, connections per 3 s round:"
for _ in $(seq 20); do
  a=$(syns); sleep 3; line="$line $(( $(syns) - a ))"
done
echo "$line"
echo "threads of B: $(ls /proc/$PID_b/task | wc -l)"
