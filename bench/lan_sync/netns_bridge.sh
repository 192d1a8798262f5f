# Sourced by the namespace benches: three namespaces A, B, C on a bridge in a switch
# namespace S, addresses 10.<NET>.0.1-3/24 with a default route each, and a scratch folder D.
# At exit the processes listed in PIDS are ended and the namespaces and D removed.
# Usage: . netns_bridge.sh NET
T=$$; S=tbs$T; A=tba$T; B=tbb$T; C=tbc$T; D=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in $A $B $C $S; do ip netns del "$n" 2>/dev/null || true; done
  rm -rf "$D"
}
trap cleanup EXIT
ip netns add $S; ip -n $S link set lo up; ip -n $S link add br0 type bridge; ip -n $S link set br0 up
i=1
for n in $A $B $C; do
  ip netns add $n
  ip -n $S link add p$i type veth peer name eth0 netns $n
  ip -n $S link set p$i master br0; ip -n $S link set p$i up
  ip -n $n link set lo up; ip -n $n addr add "10.$1.0.$i/24" dev eth0; ip -n $n link set eth0 up
  ip -n $n route add default dev eth0
  i=$((i + 1))
done
