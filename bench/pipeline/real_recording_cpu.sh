#!/bin/sh
# CPU use of one real recording, as a share of one core, ours and ffmpeg's
# apart: a private PulseAudio server with two microphones (null sinks'
# monitors remapped into sources) and one system-sound sink, each fed by
# paplay (the sinks keep no rewind reserve, which would hold back their
# monitors' first second or two from a new reader), and tools/record with
# Debian's ffmpeg in a scratch data folder.
#
#   bench/pipeline/real_recording_cpu.sh BUILD_DIR [SECONDS]   (default 60)
#
# Prints the recording process's own CPU seconds (its threads, without
# ffmpeg), every ffmpeg's, and both as a share of one core over the
# recording's wall time; then the recording process's CPU by thread name
# (threads of one name summed), each ffmpeg's by its output file, and the
# machine's load average at the start and at the end. The settings are the
# defaults (merged file plus one raw FLAC file per device).
set -eu
build=${1:?usage: real_recording_cpu.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
record=$build/tools/record/record
[ -x "$record" ] || { echo "no $record: build the record target" >&2; exit 1; }

dir=$(mktemp -d /tmp/qv-real-cpu-XXXXXX)
cleanup() {
  for p in $(cat "$dir"/pids 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

socket=$dir/native
pulseaudio -n --daemonize=no --use-pid-file=no --system=no --exit-idle-time=-1 --log-target=stderr \
  --log-level=error -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
  -L "module-null-sink sink_name=speakers rate=48000 channels=2 norewinds=1" \
  -L "module-null-sink sink_name=mic1feed rate=48000 channels=2 norewinds=1" \
  -L "module-null-sink sink_name=mic2feed rate=48000 channels=2 norewinds=1" \
  -L "module-remap-source source_name=mic1 master=mic1feed.monitor" \
  -L "module-remap-source source_name=mic2 master=mic2feed.monitor" \
  2>"$dir/pulse.log" &
echo $! >>"$dir/pids"
export PULSE_SERVER=unix:$socket
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

# Speech-like sound for each device, longer than the recording.
len=$((seconds + 10))
sox -n -r 48000 -c 2 "$dir/a.wav" synth "$len" sine 150-450 tremolo 3 90 gain -12
sox -n -r 48000 -c 2 "$dir/b.wav" synth "$len" sine 220-600 tremolo 2 90 gain -12
sox -n -r 48000 -c 2 "$dir/c.wav" synth "$len" pinknoise tremolo 4 80 gain -18
paplay --device=mic1feed "$dir/a.wav" & echo $! >>"$dir/pids"
paplay --device=mic2feed "$dir/b.wav" & echo $! >>"$dir/pids"
paplay --device=speakers "$dir/c.wav" & echo $! >>"$dir/pids"

export LOCALAPPDATA=$dir/data
unset CONFIG_FILE || true
mkdir -p "$LOCALAPPDATA"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
start=$(date +%s.%N)
"$record" --seconds "$seconds" --quiet >"$dir/record.out" 2>&1 &
rec=$!
# CPU ticks of the recording process's own threads and of every ffmpeg it
# runs, read from /proc while they run: the last reading of each counts.
# The same for each of our threads (by name; the name sits in parentheses
# and may hold spaces) and for each ffmpeg by its last argument, the output.
while kill -0 "$rec" 2>/dev/null; do
  for p in "$rec" $(pgrep -P "$rec" -x ffmpeg || true); do
    [ -r "/proc/$p/stat" ] && awk -v p="$p" -v r="$rec" '{print (p == r ? "ours" : "ffmpeg"), p, $14 + $15}' \
      "/proc/$p/stat" 2>/dev/null >>"$dir/ticks" || true
    if [ "$p" != "$rec" ] && [ ! -e "$dir/out.$p" ]; then
      tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | tail -n 1 >"$dir/out.$p" || true
    fi
  done
  for t in /proc/"$rec"/task/*; do
    cat "$t/stat" 2>/dev/null || true
  done | sed -n 's/^\([0-9]*\) (\(.*\)) [A-Za-z] \(.*\)$/\1 \2\t\3/p' |
    awk -F'\t' '{ split($2, f, " "); split($1, id, " "); name = substr($1, length(id[1]) + 2);
                  gsub(/ /, "_", name); print id[1], name, f[11] + f[12] }' >>"$dir/thread_ticks" || true
  sleep 0.2
done
wait "$rec" || { cat "$dir/record.out"; exit 1; }
end=$(date +%s.%N)
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
cat "$dir/record.out"
hz=$(getconf CLK_TCK)
awk -v hz="$hz" -v s="$start" -v e="$end" '
  { last[$1 " " $2] = $3 }
  END {
    for (k in last) { split(k, f, " "); sum[f[1]] += last[k]; if (f[1] == "ffmpeg") n++ }
    wall = e - s; ours = sum["ours"] / hz; ff = sum["ffmpeg"] / hz;
    printf "wall %.1f s; ours %.2f CPU s (%.1f%% of one core); %d ffmpeg processes %.2f CPU s (%.1f%% of one core)\n",
           wall, ours, 100 * ours / wall, n, ff, 100 * ff / wall }' "$dir/ticks"
echo "our threads by name (CPU s, share of one core, threads):"
awk -v hz="$hz" -v s="$start" -v e="$end" '
  { last[$1] = $3; name[$1] = $2 }
  END {
    for (t in last) { sum[name[t]] += last[t]; n[name[t]]++ }
    for (k in sum) printf "  %-20s %7.2f %6.2f%% %3d\n", k, sum[k] / hz, 100 * sum[k] / hz / (e - s), n[k] }' \
  "$dir/thread_ticks" | sort -k2 -rn
echo "ffmpeg processes by output (CPU s, share of one core):"
awk -v hz="$hz" -v s="$start" -v e="$end" -v dir="$dir" '
  $1 == "ffmpeg" { last[$2] = $3 }
  END {
    for (p in last) {
      out = "pid " p " (ended before its arguments were read)"; f = dir "/out." p
      if ((getline line < f) > 0 && line != "") { n = split(line, parts, "/"); out = parts[n] }
      printf "  %-40s %7.2f %6.2f%%\n", out, last[p] / hz, 100 * last[p] / hz / (e - s) } }' "$dir/ticks" | sort
echo "load average: start $load_start, end $load_end"
