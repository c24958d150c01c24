#!/bin/bash
# Help and mistyped arguments, the same way for every program of the package.
#
# Help: `-h` and `--help` exit 0, print the same text on standard output with a usage line
# naming the program, and nothing on standard error (so no work was started).
#
# A mistyped or unknown argument is never dropped without a word. Against a run without it,
# either the program refuses the command line (another exit code, the argument named on standard
# error), or it runs as before (same exit code, same standard output with the figures masked) and
# says `<program>: ignoring argument 'X'` on standard error.
#
# usage: arguments_test.sh GPUTUNER MATPULSE XFERCLOCK VIDPROBE TOOLBOX_INSTALLER DRIVER_INSTALLER
# exit 0 passed, 1 failed, 77 skipped (reason printed)
set -u

gputuner=$(realpath "$1") matpulse=$(realpath "$2") xferclock=$(realpath "$3") vidprobe=$(realpath "$4")
toolbox=$(realpath "$5") driver=$(realpath "$6")
command -v ffmpeg >/dev/null || { echo "SKIP: ffmpeg not installed (scripts/setup.sh installs it)"; exit 77; }

work=$(mktemp -d /tmp/quelvan-arguments-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
export QUELVAN_SIM_GPUS=1

ffmpeg -hide_banner -loglevel error -nostdin -f lavfi -i testsrc=size=64x64:rate=25 -frames:v 5 \
    -c:v libx264 -pix_fmt yuv420p -f h264 "$work/stream.h264" || { echo "FAIL: ffmpeg"; exit 1; }

# Runs a command line in a fresh directory at the same path, so paths in the output match
# between runs; the toolbox installer finds its package (itself and one tool) there.
# Leaves exit code, standard output and standard error in $work/out.
run() {
    rm -rf "$work/run" && mkdir -p "$work/run/pkg/bin" && cp "$toolbox" "$work/run/pkg/"
    echo tool >"$work/run/pkg/bin/zu-smi"
    (cd "$work/run" && timeout 60 "$@" >"$work/out.stdout" 2>"$work/out.stderr" </dev/null)
    echo $? >"$work/out.code"
}

# program name, then its command
help_cases=(
    "gputuner|$gputuner"
    "matpulse|$matpulse"
    "xferclock|$xferclock"
    "vidprobe|$vidprobe"
    "ostrel-toolbox-installer|$work/run/pkg/ostrel-toolbox-installer"
    "ostrel-driver-installer|$driver"
)
for entry in "${help_cases[@]}"; do
    name=${entry%%|*} cmd=${entry#*|}
    for flag in -h --help; do
        run "$cmd" "$flag"
        cp "$work/out.stdout" "$work/help$flag"
        what="$name $flag"
        [ "$(cat "$work/out.code")" = 0 ] || fail "$what: exit $(cat "$work/out.code")"
        [ ! -s "$work/out.stderr" ] || fail "$what: wrote to standard error: $(head -n 3 "$work/out.stderr")"
        grep -Eiq "(^|[ /])$name \[option" "$work/out.stdout" ||
            fail "$what: no usage line naming $name on standard output: $(head -n 3 "$work/out.stdout")"
    done
    cmp -s "$work/help-h" "$work/help--help" || fail "$name: -h and --help print different text"
done

# The driver installer's run that works without side effects: refused for not being root.
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups"
# program name | command | the arguments of a run that works | the mistake added | the word named
typo_cases=(
    "gputuner|$gputuner|--version|--trcae|--trcae"
    "matpulse|$matpulse|--i 0 --m 2 --n 2 --k 8 --l 1|--devices 3|--devices"
    "xferclock|$xferclock|--start 4kb --end 4kb --repeats 2|--repeat 5|--repeat"
    "xferclock|$xferclock|--start 4kb --end 4kb --repeats 2|mode d2h|mode"
    "vidprobe|$vidprobe|--instance-num 1 --input $work/stream.h264 --codec 0|extra|extra"
    "ostrel-toolbox-installer|$work/run/pkg/ostrel-toolbox-installer|--install-path $work/run/dest|--disable-dkms|--disable-dkms"
    "ostrel-driver-installer|$as_nobody $driver||--kernel-source-pth /usr/src|--kernel-source-pth"
)
# Figures differ from run to run; the text around them must not.
mask() { sed -E 's/[0-9]+(\.[0-9]+)?/N/g; s/ +/ /g' "$1"; }
for entry in "${typo_cases[@]}"; do
    IFS='|' read -r name cmd args typo word <<<"$entry"
    # shellcheck disable=SC2086 # the command and arguments are words of the table
    run $cmd $args
    base_code=$(cat "$work/out.code") && mask "$work/out.stdout" >"$work/base.stdout"
    # shellcheck disable=SC2086
    run $cmd $args $typo
    code=$(cat "$work/out.code")
    what="$name $args $typo"
    before=$failures
    if [ "$code" != "$base_code" ]; then
        [ "$code" != 0 ] || fail "$what: exit 0 where the run without '$typo' exited $base_code"
        grep -qF -- "$word" "$work/out.stderr" || fail "$what: refused without naming '$word': $(head -n 3 "$work/out.stderr")"
        [ "$failures" = "$before" ] && echo "$what: refused, named (exit $code)"
    else
        grep -qxF "$name: ignoring argument '$word'" "$work/out.stderr" ||
            fail "$what: '$word' not named as ignored on standard error: $(head -n 3 "$work/out.stderr")"
        mask "$work/out.stdout" | cmp -s - "$work/base.stdout" ||
            fail "$what: standard output differs from the run without '$typo'"
        [ "$failures" = "$before" ] && echo "$what: ignored, named (exit $code)"
    fi
done

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
