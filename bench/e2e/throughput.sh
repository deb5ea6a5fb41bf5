#!/usr/bin/env bash
# End-to-end throughput: records from simulated terminals through the real server to two
# data pipe clients, with nothing lost, measured beside the bare machine doing the same.
#
#   bench/e2e/throughput.sh [BUILD_DIR] RATE [SECONDS] [TERMINALS]
#                                 (defaults: build, 60 s, 10000 terminals)
#
# Two passes with the same load, one after the other: first the bare baseline
# (bench/e2e/bare_baseline: one epoll thread that decodes the same frames and sends each
# record's image to the two clients with sendmmsg), then telvaroserver (no central
# database, its console through a filter that drops the record lines and counts the
# bytes, into a log file) in a program directory of its own. Each pass runs two
# pipe_count clients on the data pipe and telvarosim with TERMINALS terminals sending
# frames of ten records, RATE records a second in all. The terminals connect first
# (CONNECT_RATE a second); then SECONDS of steady load are measured; then the simulator
# stops, the clients read what is left on the pipe, and everything is stopped. Prints,
# per pass, the records sent and received by each client, what each lost, the delay from
# the stamp to the client (p50/p99/max), the CPU and the context switches (all threads,
# from /proc) of the process under test, the simulator, the clients and everything else
# on the machine during the steady window, the busiest threads by name, and the load
# average; for the server also the console bytes per 1,000 records and whether a client
# was disconnected; at the end the ratios server / baseline of CPU-s per 100k records and
# of context switches per record. Exit status 0 only when no client lost a record.
#
# With DB_PROVIDER (a [DB] Provider: a libpq connection string such as TELVARO_TEST_PG
# of scripts/pg-test.sh, or an ODBC one such as its TELVARO_TEST_ODBC; the string's own
# login is used) the server also stores every data record in that central database: the run then samples the writer's queue every second through the metrics
# endpoint, waits for it to empty after the simulator stops, and prints the records
# written against those sent and the queue in the steady window (its length over the
# rate is the database lag). The exit status then also requires every record written.
#
# Environment: SERVER (another telvaroserver binary, such as an older build), BASELINE=0
# (no baseline pass), LOG_RECORDS (the server's [Server] LogRecords; default the
# server's), LOG_FILE=1 (the server also writes [Server] LogFile; its bytes per 1,000
# records are printed), IO_THREADS (the server's IOThreads, default 0: one per core),
# PIPE_QUEUE_LIMIT (the server's PipeQueueLimit, bytes queued per pipe client; default
# the server's), RECORDS_KEEP (the server's [Records] Keep: 1 writes every record to
# the record log, 0 keeps them in memory only; default the server's), SIM_THREADS (default 2), CONNECT_RATE (default 1000), PERF=FILE (perf
# record -g of the server in the steady window into FILE), KEEP=1 keeps the program
# directory and names it.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
if [ $# -ge 2 ] && [ -d "$1" ]; then
  build=$(cd "$1" && pwd)
  shift
else
  build=$root/build
fi
[ $# -ge 1 ] || { echo "usage: $0 [BUILD_DIR] RATE [SECONDS] [TERMINALS]" >&2; exit 2; }
rate=$1
seconds=${2:-60}
terminals=${3:-10000}
server=${SERVER:-$build/shell/telvaroserver}
bare=$build/bench/e2e/bare_baseline
sim=$build/tools/telvarosim
client=$build/bench/e2e/pipe_count
io_threads=${IO_THREADS:-0}
sim_threads=${SIM_THREADS:-2}
connect_rate=${CONNECT_RATE:-1000}
records_per_frame=10
frame_rate=$(awk -v r="$rate" -v n="$terminals" -v k="$records_per_frame" 'BEGIN { printf "%.6f", r / (k * n) }')

# The server and the simulator each hold a descriptor per terminal; the soft limit can
# rise only to the hard one.
want=$((terminals + 1024))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$want" -gt "$hard" ]; then
  echo "throughput: descriptor limit $hard is below the $want wanted; using $hard" >&2
  want=$hard
fi
ulimit -n "$want"

home=$(mktemp -d /tmp/telvaro-throughput.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $home" >&2; else rm -rf "$home"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
db=${DB_PROVIDER:-}
http_port=0
# One value of the server's metrics.
metric() { curl -s --max-time 5 "http://127.0.0.1:$http_port/metrics" | awk -v n="$1" '$1 == n { print $2 }'; }

# Polls until FILE holds a line matching PATTERN.
wait_for() {
  local file=$1 pattern=$2 limit=$((SECONDS + 60))
  until grep -q -- "$pattern" "$file" 2>/dev/null; do
    [ $SECONDS -lt $limit ] || { echo "throughput: gave up waiting for '$pattern' in $file" >&2; exit 1; }
    sleep 0.05
  done
}

hz=$(getconf CLK_TCK)
# Records a client has received, as of its last line a second.
received() { sed -n 's/.* \([0-9]*\) in all$/\1/p' "$1" | tail -1; }
# utime + stime of a process or thread, in clock ticks.
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$1" 2>/dev/null || echo 0; }
# Context switches, voluntary and not, of every thread of a process.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches:/ { n += $2 } END { print n + 0 }'; }
# Busy ticks of the whole machine (all but idle and iowait).
busy() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9 }' /proc/stat; }
# Per thread: id, CPU ticks, name, context switches.
threads_snapshot() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "${t##*/} $(ticks "$t/stat") $(tr ' ' _ <"$t/comm" 2>/dev/null) $(awk '/ctxt_switches:/ { n += $2 } END { print n + 0 }' "$t/status" 2>/dev/null)"
  done
}
# Stops a process with SIGTERM, and with SIGKILL when it is still there after 30 s.
stop() {
  local i
  kill -TERM "$1" 2>/dev/null || return 0
  for i in $(seq 300); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "throughput: process $1 did not stop on SIGTERM; killed" >&2
  kill -KILL "$1" 2>/dev/null || true
}

# One pass: KIND is "server" or "bare". Sets cpu_per_100k and switches_per_record of the
# process under test, and lost_any when a client lost a record.
pass() {
  local kind=$1 dir=$home/$1 port pipe target_pid filter_pid=
  mkdir -p "$dir"
  port=$(free_port)
  if [ "$kind" = bare ]; then
    pipe=$dir/BarePipe
    "$bare" --port "$port" --pipe "$pipe" >"$dir/bare.log" 2>&1 &
    target_pid=$!
    pids+=("$target_pid")
    wait_for "$dir/bare.log" "^bare_baseline: ready"
  else
    pipe=$dir/TelvaroPipe
    [ -z "$db" ] || http_port=$(free_port)
    # No periodic restart of the data pipe (it would drop the clients); the HTTP endpoint
    # only for the database's metrics.
    {
      printf '[Server]\nPort=%s\nPipeDir=%s\nReconInterval=0\nIOThreads=%s\n' "$port" "$dir" "$io_threads"
      [ -z "${PIPE_QUEUE_LIMIT:-}" ] || printf 'PipeQueueLimit=%s\n' "$PIPE_QUEUE_LIMIT"
      [ -z "${LOG_RECORDS:-}" ] || printf 'LogRecords=%s\n' "$LOG_RECORDS"
      [ "${LOG_FILE:-0}" != 1 ] || printf 'LogFile=%s\n' "$dir/server.file.log"
      if [ -n "$db" ]; then printf '[DB]\nProvider=%s\nWinAuth=1\n' "$db"; else printf '[DB]\nNoBase=1\n'; fi
      printf '[Http]\nPort=%s\n' "$http_port"
      [ -z "${RECORDS_KEEP:-}" ] || printf '[Records]\nKeep=%s\n' "$RECORDS_KEEP"
    } >"$dir/telvaroserver.ini"
    # The server's record lines are counted and dropped before they reach the file; the
    # rest is kept.
    mkfifo "$dir/console"
    BYTES="$dir/console.bytes" LC_ALL=C perl -ne 'BEGIN { $| = 1 } $n += length; print unless /^ID=/;
      END { open(my $f, ">", $ENV{BYTES}) or die; print $f ($n // 0), "\n" }' <"$dir/console" >"$dir/server.log" &
    filter_pid=$!
    pids+=("$filter_pid")
    "$server" --console --home "$dir" >"$dir/console" 2>"$dir/server.err" &
    target_pid=$!
    pids+=("$target_pid")
    wait_for "$dir/server.log" "^Server started successfully at "
  fi

  local client_pids=() c
  for c in 1 2; do
    "$client" "$pipe" >"$dir/client$c.log" 2>&1 &
    client_pids+=($!)
    pids+=($!)
    wait_for "$dir/client$c.log" "^pipe_count: connected"
  done

  # The simulator's terminals each stay for `duration` from their handshake: long enough
  # that the first one is still sending when the measured window ends.
  local ramp=$(((terminals + connect_rate - 1) / connect_rate)) settle=3
  local duration=$((ramp + settle + seconds + 2))
  "$sim" --port "$port" -n "$terminals" --records "$records_per_frame" --rate "$frame_rate" --duration "$duration" \
    --threads "$sim_threads" --connect-rate "$connect_rate" >"$dir/sim.log" 2>&1 &
  local sim_pid=$!
  pids+=("$sim_pid")

  sleep $((ramp + settle))
  local w0 s0 m0 c0 f0=0 b0 x0 r0 sampler_pid= perf_pid=
  w0=$(date +%s.%N)
  s0=$(ticks /proc/$target_pid/stat)
  x0=$(switches "$target_pid")
  m0=$(ticks /proc/$sim_pid/stat)
  c0=$(($(ticks /proc/${client_pids[0]}/stat) + $(ticks /proc/${client_pids[1]}/stat)))
  [ -z "$filter_pid" ] || f0=$(ticks /proc/$filter_pid/stat)
  b0=$(busy)
  threads_snapshot "$target_pid" >"$dir/threads0"
  r0=$(received "$dir/client1.log")
  if [ "$kind" = server ] && [ -n "$db" ]; then
    while :; do metric telvaro_db_queue_length; sleep 1; done >"$dir/dbqueue" &
    sampler_pid=$!
    pids+=("$sampler_pid")
  fi
  if [ "$kind" = server ] && [ -n "${PERF:-}" ]; then
    perf record -g -o "$PERF" -p "$target_pid" -- sleep "$seconds" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  sleep "$seconds"
  [ -z "$sampler_pid" ] || kill "$sampler_pid" 2>/dev/null || true
  local w1 s1 m1 c1 f1=0 b1 x1 r1 load
  w1=$(date +%s.%N)
  s1=$(ticks /proc/$target_pid/stat)
  x1=$(switches "$target_pid")
  m1=$(ticks /proc/$sim_pid/stat)
  # A client the server disconnected has ended: its time is not known then.
  local clients_alive=1 p
  for p in "${client_pids[@]}"; do [ -e "/proc/$p/stat" ] || clients_alive=0; done
  c1=$(($(ticks /proc/${client_pids[0]}/stat) + $(ticks /proc/${client_pids[1]}/stat)))
  [ "$clients_alive" = 1 ] || c1=$c0
  [ -z "$filter_pid" ] || f1=$(ticks /proc/$filter_pid/stat)
  b1=$(busy)
  threads_snapshot "$target_pid" >"$dir/threads1"
  r1=$(received "$dir/client1.log")
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  [ -z "$perf_pid" ] || wait "$perf_pid" || true

  local sim_status=0
  wait "$sim_pid" || sim_status=$?

  # The pipe is drained when each client has every record sent, or has received nothing
  # new for three seconds.
  local sent last= still=0 now a b
  sent=$(sed -n 's/^sent: [0-9]* AVL frames (\([0-9]*\) records).*/\1/p' "$dir/sim.log")
  sent=${sent:-0}
  while [ $still -lt 3 ]; do
    now="$(received "$dir/client1.log") $(received "$dir/client2.log")"
    read -r a b <<<"$now"
    [ "${a:-0}" -ge "$sent" ] && [ "${b:-0}" -ge "$sent" ] && break
    if [ "$now" = "$last" ]; then still=$((still + 1)); else still=0; fi
    last=$now
    sleep 1
  done

  # The database's queue empties after the load; then every record should be written.
  local drain_start drained written dropped
  if [ "$kind" = server ] && [ -n "$db" ]; then
    drain_start=$SECONDS
    until [ "$(metric telvaro_db_queue_length)" = 0 ] || [ $((SECONDS - drain_start)) -ge 300 ]; do sleep 1; done
    drained=$((SECONDS - drain_start))
    written=$(metric telvaro_db_records_written_total)
    dropped=$(metric telvaro_db_records_dropped_total)
  fi

  # Disconnects before the clients are stopped; their own stop adds two lines.
  local early_disconnects=0
  [ "$kind" = bare ] || early_disconnects=$(grep -c '^Client disconnected' "$dir/server.log" || true)
  for p in "${client_pids[@]}"; do stop "$p"; done
  for p in "${client_pids[@]}"; do wait "$p" || true; done
  stop "$target_pid"
  local target_status=0
  wait "$target_pid" || target_status=$?
  [ -z "$filter_pid" ] || wait "$filter_pid" || true

  local span
  span=$(awk -v a="$w0" -v b="$w1" 'BEGIN { print b - a }')
  pct() { awk -v t="$1" -v hz="$hz" -v s="$span" 'BEGIN { printf "%.0f", 100 * t / hz / s }'; }
  # Per record offered: in a run with nothing lost the process handled them all.
  local target_cpu=$((s1 - s0))
  local others=$(((b1 - b0) - target_cpu - (m1 - m0) - (c1 - c0) - (f1 - f0)))
  cpu_per_100k=$(awk -v t="$target_cpu" -v hz="$hz" -v s="$span" -v r="$rate" 'BEGIN { printf "%.3f", t / hz / s / (r / 100000) }')
  switches_per_record=$(awk -v x="$((x1 - x0))" -v s="$span" -v r="$rate" 'BEGIN { printf "%.3f", x / s / r }')

  echo "== $kind pass"
  echo "offered: $rate records/s from $terminals terminals ($frame_rate frames/s each, $records_per_frame records a frame), steady window $span s"
  echo "sim: $(sed -n 1p "$dir/sim.log")"
  echo "sim: $(sed -n 's/^elapsed //p' "$dir/sim.log"), exit status $sim_status"
  echo "records sent by the sim: $sent; client 1 received $(awk -v a="${r0:-0}" -v b="${r1:-0}" -v s="$span" 'BEGIN { printf "%.0f", (b - a) / s }') records/s in the steady window"
  local sum got lost
  for c in 1 2; do
    sum=$(grep '^summary ' "$dir/client$c.log" || true)
    [ -n "$sum" ] || { echo "throughput: client $c printed no summary" >&2; cat "$dir/client$c.log" >&2; exit 1; }
    got=$(sed 's/.* records=\([0-9]*\).*/\1/' <<<"$sum")
    lost=$((sent - got))
    [ "$lost" -le 0 ] || lost_any=1
    echo "client $c: received $got, lost $lost; delay $(sed 's/.* p50_ms=\([^ ]*\) p99_ms=\([^ ]*\) max_ms=\([^ ]*\) closed=\(.\)/p50 \1 ms, p99 \2 ms, max \3 ms; pipe closed by the server: \4/' <<<"$sum")"
  done
  echo "$kind CPU in the steady window: $(pct "$target_cpu")% of one core; $cpu_per_100k CPU-seconds per 100k records"
  echo "$kind context switches in the steady window: $((x1 - x0)) ($switches_per_record per record)"
  echo "simulator CPU: $(pct $((m1 - m0)))%, both clients: $([ "$clients_alive" = 1 ] && echo "$(pct $((c1 - c0)))%" || echo "not known (one ended early)")$([ -z "$filter_pid" ] || echo ", log filter: $(pct $((f1 - f0)))%"), everything else on the machine: $(pct "$others")% (of one core; $(nproc) cores)"
  echo "busiest $kind threads (id name:% of one core/context switches a second): $(join -a1 <(sort "$dir/threads1") <(sort "$dir/threads0") |
    awk -v hz="$hz" -v s="$span" '{ d = $2 - ($5 == "" ? 0 : $5); x = $4 - ($7 == "" ? 0 : $7)
      if (d > 0 || x > 0) printf "%d %s %.0f %.0f\n", $1, $3, 100 * d / hz / s, x / s }' |
    sort -k3,3nr -k4,4nr | head -6 | awk '{ printf "%s%s %s:%s/%s", (NR > 1 ? ", " : ""), $1, $2, $3, $4 }')"
  echo "load average at the end of the window: $load"
  if [ "$kind" = server ]; then
    echo "server exit status $target_status; clients disconnected before the end: $early_disconnects"
    grep '^Pipe client .* disconnected' "$dir/server.log" | head -3 || true
    echo "console: $(awk -v n="$(cat "$dir/console.bytes" 2>/dev/null || echo 0)" -v s="$sent" 'BEGIN { printf "%.0f", (s > 0 ? 1000 * n / s : 0) }') bytes per 1000 records$(
      [ "${LOG_FILE:-0}" != 1 ] || echo "; log file: $(awk -v n="$(stat -c %s "$dir/server.file.log" 2>/dev/null || echo 0)" -v s="$sent" 'BEGIN { printf "%.0f", (s > 0 ? 1000 * n / s : 0) }') bytes per 1000 records")"
  else
    echo "bare: $(grep '^summary ' "$dir/bare.log" || echo "no summary"), exit status $target_status"
  fi
  if [ "$kind" = server ] && [ -n "$db" ]; then
    echo "database: written ${written:-?} of the $sent records sent, dropped ${dropped:-?}; queue emptied ${drained} s after the load"
    echo "database queue in the steady window (records; over the rate, the lag): $(sort -n "$dir/dbqueue" |
      awk -v r="$rate" '{ v[NR] = $1 } END { if (NR == 0) { print "no samples"; exit }
        p50 = v[int(NR * 0.5) + (NR * 0.5 > int(NR * 0.5))]; p99 = v[int(NR * 0.99) + (NR * 0.99 > int(NR * 0.99))]
        printf "p50 %d (%.2f s), p99 %d (%.2f s), max %d (%.2f s)", p50, p50 / r, p99, p99 / r, v[NR], v[NR] / r }')"
    [ "${written:-0}" -ge "$sent" ] || lost_any=1
  fi
}

lost_any=0
bare_cpu= bare_switches=
if [ "${BASELINE:-1}" != 0 ]; then
  pass bare
  bare_cpu=$cpu_per_100k
  bare_switches=$switches_per_record
  # The bare pass leaves the simulator's ports in TIME_WAIT; a pause lets the machine settle.
  sleep 2
fi
pass server
if [ -n "$bare_cpu" ]; then
  echo "== server against the bare baseline at $rate records/s"
  echo "CPU-s per 100k records: server $cpu_per_100k, bare $bare_cpu, ratio $(awk -v a="$cpu_per_100k" -v b="$bare_cpu" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
  echo "context switches per record: server $switches_per_record, bare $bare_switches"
fi
[ "$lost_any" = 0 ]
