#!/usr/bin/env bash
# The window's thread held up at 1843200 bit/s back to back: by the bench's
# hook (bench_stream --stall-ms) and by another client holding the X server
# under Xvfb (--grab-ms), for 0.5, 2 and 5 s; each with the port's reader
# thread and with the loop reading the port itself (--reference), one after
# the other in the same run.
#
#   bench/held_up.sh [BUILD]          (default build-rel; Release, with grab_x)
set -u
bench=${1:-build-rel}/bench/bench_stream
keep='lock after|readings counted|rate switches|readings lost|relock|window process CPU|X server held|stall of|note:'
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for how in stall grab; do
    for ms in 500 2000 5000; do
        seconds=$(awk "BEGIN { print $ms / 1000 + 3 }")
        for mode in reader --reference; do
            echo "== $how $ms ms, $mode"
            args=(--seconds "$seconds" "--$how-ms" "$ms")
            [[ $mode == --reference ]] && args+=(--reference)
            if [[ $how == grab ]]; then
                QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" "$bench" "${args[@]}" | grep -E "$keep"
            else
                "$bench" "${args[@]}" | grep -E "$keep"
            fi
        done
    done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
