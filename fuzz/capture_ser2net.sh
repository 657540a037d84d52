#!/usr/bin/env bash
# capture_ser2net.sh: records what a real ser2net sends to the engine during
# one run against the simulated boot loader, as a seed for network_fuzz
# (fuzz/network_fuzz.cpp describes the layout: the options byte, the image
# byte, then the server's bytes in pieces separated by "~~~", a new piece
# whenever the engine has sent something).
#
#   bash fuzz/capture_ser2net.sh NAME OPTIONS IMAGE [ZOZEDEDA OPTION]...
#   bash fuzz/capture_ser2net.sh lpc1768_wipe_64 0x02 0x00 -wipe
#
# OPTIONS and IMAGE are the seed's first two bytes and must say what the
# zozededa options say (01 socket:// for a raw TCP port, 02 -wipe, ...); the
# image is the target's own (64, 1000, 4200 or 9000 bytes, IMAGE bits 0-1).
# Needs build/ (zozededa, lpcsim), ser2net and python3. Writes
# fuzz/corpus/network_fuzz/NAME.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
NAME="$1"; OPTIONS="$2"; IMAGE="$3"; shift 3
BUILD="${BUILD:-$ROOT/build}"
SER2NET="$(command -v ser2net || echo /usr/sbin/ser2net)"
WORK="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$WORK"; }
trap cleanup EXIT

lengths=(64 1000 4200 9000)
python3 - "$WORK/image.bin" "${lengths[$((IMAGE & 3))]}" <<'PY'
import sys
n = int(sys.argv[2])
open(sys.argv[1], "wb").write(bytes((i * 7 + (i >> 8)) & 0xFF for i in range(n)))
PY

"$BUILD/sim/lpcsim" --part LPC1768 --link "$WORK/tty" &
pids+=($!)
for _ in $(seq 200); do [ -e "$WORK/tty" ] && break; sleep 0.05; done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
SERVER_PORT="$(free_port)"
PROXY_PORT="$(free_port)"
accepter="telnet(rfc2217),tcp"; scheme=rfc2217
if (( OPTIONS & 1 )); then accepter="tcp"; scheme=socket; fi
cat >"$WORK/ser2net.yaml" <<YAML
connection: &sim
  accepter: $accepter,127.0.0.1,$SERVER_PORT
  connector: serialdev,$WORK/tty,115200n81,local
YAML
"$SER2NET" -n -u -c "$WORK/ser2net.yaml" -P "$WORK/ser2net.pid" &
pids+=($!)
for _ in $(seq 200); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $SERVER_PORT)).close()" 2>/dev/null && break
  sleep 0.05
done

# The proxy: the engine's bytes go on unchanged, the server's are recorded.
python3 - "$PROXY_PORT" "$SERVER_PORT" "$ROOT/fuzz/corpus/network_fuzz/$NAME" "$OPTIONS" "$IMAGE" <<'PY' &
import select, socket, sys
listen_port, server_port, out, options, image = sys.argv[1:6]
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", int(listen_port))); l.listen(1)
open(out + ".ready", "w").close()
l.settimeout(60)
client, _ = l.accept()
server = socket.create_connection(("127.0.0.1", int(server_port)))
pieces, current, engine_sent = [], b"", False
while True:
    ready, _, _ = select.select([client, server], [], [], 30)
    if not ready:
        break
    if client in ready:
        data = client.recv(65536)
        if not data:
            break
        server.sendall(data)
        engine_sent = True
    if server in ready:
        data = server.recv(65536)
        if not data:
            break
        if engine_sent and current:
            pieces.append(current); current = b""
        engine_sent = False
        current += data
        client.sendall(data)
if current:
    pieces.append(current)
open(out, "wb").write(bytes([int(options, 0), int(image, 0)]) + b"~~~".join(pieces))
PY
proxy=$!
for _ in $(seq 200); do [ -e "$ROOT/fuzz/corpus/network_fuzz/$NAME.ready" ] && break; sleep 0.05; done
rm -f "$ROOT/fuzz/corpus/network_fuzz/$NAME.ready"
timeout 60 "$BUILD/console/zozededa" "$@" -bin "$WORK/image.bin" "$scheme://127.0.0.1:$PROXY_PORT" 115200 12000 || true
wait "$proxy"
echo "wrote fuzz/corpus/network_fuzz/$NAME ($(stat -c %s "$ROOT/fuzz/corpus/network_fuzz/$NAME") bytes)"
