#!/bin/bash
# A single-node Ceph with its S3 gateway on loopback, in a directory of its own,
# for the sync store's tests and benchmark.
#   scripts/ceph.sh start DIR [OSDS]   mon, mgr, OSDS storage daemons (default 1) on sparse
#                                      files, radosgw; prints KEY=VALUE lines (also in DIR/env)
#   scripts/ceph.sh stop DIR           stops them by the pids recorded in DIR/pids
#   scripts/ceph.sh kill-osd DIR N     SIGKILLs storage daemon N (a fault for tests)
#   scripts/ceph.sh start-osd DIR N    starts storage daemon N again
# The gateway answers at $S3_URL with a user whose keys are $S3_KHOA / $S3_BI_MAT.
set -euo pipefail

lenh=${1:?start|stop|kill-osd}
dir=${2:?directory}

cong_trong() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

cho() {  # cho SECONDS WHAT COMMAND...
  local han=$(( $(date +%s) + $1 )) ten=$2
  shift 2
  until "$@" >/dev/null 2>&1; do
    if (( $(date +%s) > han )); then echo "ceph.sh: $ten not ready" >&2; return 1; fi
    sleep 0.5
  done
}

chay() {  # starts a daemon in the foreground of a process of its own; records its pid
  setsid "$@" -f -c "$dir/ceph.conf" </dev/null >>"$dir/log/daemons.out" 2>&1 &
  echo $! >>"$dir/pids"
}

case $lenh in
start)
  osds=${3:-1}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  # What a run that died left: its daemons go, its data too.
  "$0" stop "$dir"
  rm -rf "${dir:?}"/{mon,mgr,osd,run,log,rgw,env,keyring,monmap}
  mkdir -p "$dir"/{mon,mgr,osd,run,log,rgw}
  : >"$dir/pids"
  fsid=$(python3 -c 'import uuid; print(uuid.uuid4())')
  mon=$(cong_trong)
  s3=$(cong_trong)
  cat >"$dir/ceph.conf" <<CONF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon
mon initial members = a
public addr = 127.0.0.1
ms bind ipv6 = false
# Clients other than the ceph tool offer no connection mode unless told.
ms client mode = crc
ms mon client mode = crc
ms service mode = crc
ms cluster mode = crc
ms mon service mode = crc
ms mon cluster mode = crc
mon data avail warn = 1
auth cluster required = none
auth service required = none
auth client required = none
keyring = $dir/keyring
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
pid file = $dir/run/\$name.pid
mon data = $dir/mon/\$name
mgr data = $dir/mgr/\$name
osd data = $dir/osd/\$name
osd pool default size = $(( osds > 1 ? 2 : 1 ))
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon max pg per osd = 1000
mon warn on pool no redundancy = false
osd objectstore = bluestore
bluestore block create = true
bluestore block size = 4294967296
bluestore fsck on mount = false
osd memory target = 536870912
bluestore cache autotune = false
bluestore cache size = 67108864
osd op num shards = 1
osd op num threads per shard = 2
# A storage daemon that dies is marked down within seconds by its peer alone.
mon osd min down reporters = 1
osd heartbeat interval = 1
osd heartbeat grace = 5
mgr initial modules =
[client.rgw]
rgw data = $dir/rgw
# Without tcp_nodelay a small answer on a kept connection (a listing, a small
# object) waits 40 ms for the client's delayed ACK.
rgw frontends = beast endpoint=127.0.0.1:$s3 tcp_nodelay=1
rgw dns name = 127.0.0.1
rgw thread pool size = 64
CONF
  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon]" "$dir/monmap" >/dev/null
  ceph-mon -c "$dir/ceph.conf" -i a --mkfs --monmap "$dir/monmap" --keyring "$dir/keyring"
  chay ceph-mon -i a
  cho 60 mon ceph -c "$dir/ceph.conf" --connect-timeout 5 mon stat
  chay ceph-mgr -i x
  for ((i = 0; i < osds; i++)); do
    uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
    id=$(ceph -c "$dir/ceph.conf" osd create "$uuid")
    mkdir -p "$dir/osd/osd.$id"
    ceph-osd -c "$dir/ceph.conf" -i "$id" --mkfs --osd-uuid "$uuid" >>"$dir/log/mkfs.out" 2>&1
    chay ceph-osd -i "$id"
  done
  cho 120 osds bash -c "ceph -c '$dir/ceph.conf' osd stat -f json | python3 -c 'import json,sys; d = json.load(sys.stdin); sys.exit(d[\"num_up_osds\"] != $osds)'"
  chay radosgw -n client.rgw
  khoa=$(python3 -c 'import secrets; print(secrets.token_hex(10).upper())')
  bi_mat=$(python3 -c 'import secrets; print(secrets.token_urlsafe(30))')
  cho 120 gateway curl -sf -o /dev/null "http://127.0.0.1:$s3/"
  radosgw-admin -c "$dir/ceph.conf" user create --uid kv --display-name kv \
    --access-key "$khoa" --secret "$bi_mat" >/dev/null
  printf 'S3_URL=http://127.0.0.1:%s\nS3_KHOA=%s\nS3_BI_MAT=%s\nCEPH_CONF=%s\nOSDS=%s\n' "$s3" "$khoa" "$bi_mat" \
    "$dir/ceph.conf" "$osds" | tee "$dir/env"
  ;;
stop)
  [[ -d $dir ]] || exit 0
  dir=$(cd "$dir" && pwd)
  rm -f "$dir/env"
  [[ -e $dir/pids ]] || exit 0
  # The gateway first, the monitor last; only processes still running with
  # this directory's configuration (a pid may have been reused since).
  pids=()
  while read -r p; do
    tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline" | grep -qF -- "-c $dir/ceph.conf" && pids+=("$p")
  done < <(tac "$dir/pids")
  for p in "${pids[@]+"${pids[@]}"}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]+"${pids[@]}"}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$p" 2>/dev/null || true
  done
  rm -f "$dir/pids"
  ;;
kill-osd)
  n=${3:?osd id}
  p=$(cat "$dir/run/osd.$n.pid")
  grep -qx "$p" "$dir/pids" && kill -KILL "$p"
  ;;
start-osd)
  n=${3:?osd id}
  dir=$(cd "$dir" && pwd)
  chay ceph-osd -i "$n"
  ;;
*)
  echo "ceph.sh: start|stop|kill-osd" >&2
  exit 2
  ;;
esac
