#!/bin/bash
# QUIC across a lossy, delayed path: two network namespaces joined through a VDE hub and a
# wirefilter (15 ms each way, so a 30 ms round trip; this kernel has no netem), with nftables
# dropping 2% of UDP at random in each direction. Runs the QUIC namespace test in it and, with
# --measure, the congestion-controller measurements of the media load.
#
# Usage: tests/netns/quic_loss.sh BUILD_DIR [--measure]
# Needs root, ip, nft, vde_switch and wirefilter; exits 77 (skipped) when any is missing.
# Everything it makes (namespaces, taps, helper processes) is removed on exit; no route leads
# out of the namespaces.
set -euo pipefail

build=${1:?usage: quic_loss.sh BUILD_DIR [--measure]}
measure=${2:-}

# The reason is the first thing said: the test command's summary quotes it.
skip() { echo "quic_loss: skipped: $* (QuicNetns not run)" >&2; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
for tool in ip nft vde_switch wirefilter; do
  command -v "$tool" >/dev/null || skip "needs $tool"
done

tag="qzq$$"
server_ns="${tag}s"
client_ns="${tag}c"
work=$(mktemp -d "/tmp/${tag}.XXXXXX")
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  ip netns del "$server_ns" 2>/dev/null || true
  ip netns del "$client_ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

ip netns add "$server_ns"
ip netns add "$client_ns"

# The hub owns the server's tap; the wirefilter joins the hub to the client's tap with the delay.
ip netns exec "$server_ns" vde_switch --hub --tap qs -s "$work/hub" -d -p "$work/hub.pid"
for _ in $(seq 50); do [ -s "$work/hub.pid" ] && [ -e "$work/hub/ctl" ] && break; sleep 0.1; done
pids+=("$(cat "$work/hub.pid")")
ip netns exec "$client_ns" wirefilter -v "$work/hub:tap://qc" -d 15 --daemon --pidfile "$work/wire.pid"
for _ in $(seq 50); do [ -s "$work/wire.pid" ] && ip -n "$client_ns" link show qc >/dev/null 2>&1 && break; sleep 0.1; done
pids+=("$(cat "$work/wire.pid")")

ip -n "$server_ns" addr add 10.203.0.1/24 dev qs
ip -n "$client_ns" addr add 10.203.0.2/24 dev qc
for ns in "$server_ns" "$client_ns"; do
  ip -n "$ns" link set lo up
done
ip -n "$server_ns" link set qs up
ip -n "$client_ns" link set qc up

# 2% random loss of UDP in each direction, on the client's side of the wire.
ip netns exec "$client_ns" nft -f - <<'EOF'
table inet qzloss {
  chain in { type filter hook input priority 0; meta l4proto udp numgen random mod 100 < 2 drop; }
  chain out { type filter hook output priority 0; meta l4proto udp numgen random mod 100 < 2 drop; }
}
EOF

export QZ_NETNS_SERVER="$server_ns" QZ_NETNS_CLIENT="$client_ns" QZ_NETNS_SERVER_ADDR=10.203.0.1
# Bounded here, well inside CTest's time-out: CTest ends a test that overruns with SIGKILL, which
# would leave the namespaces and helpers behind.
timeout -k 5 120 "$build/qz_net_tests" --gtest_filter='QuicNetns.*'
if [ "$measure" = "--measure" ]; then
  "$build/bin/qz-bench-quic" --benchmark_filter='MediaThroughLossyPath'
fi
