#!/usr/bin/env bash
# Fails, naming each offending line, when an include breaks the library's
# shape:
#   - a file of one layer includes a header of a layer above it
#     (io -> frame -> codec -> transport -> msg -> brain | broker, lowest
#     first), or of a layer beside it: brain and broker are the two ends of
#     one connection, and neither is built on the other;
#   - a public header under include/ includes a private one from src/;
#   - anything outside src/ includes a private header, except the tests and
#     fuzzers, which reach the internals through a path never installed;
#   - a layer folder or an included <qel/ipc/X/...> is not one of the layers.
#   check_layering.sh SOURCE_DIR
set -euo pipefail
cd "$1"

layers="io frame codec transport msg brain|broker"
private=$(find src -type f \( -name '*.hpp' -o -name '*.h' \) | sed 's|^src/||' | tr '\n' ' ')
mapfile -t files < <(find include src tests tools fuzz bench pumpdeadline examples -type f \
    \( -name '*.hpp' -o -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort)

awk -v layers="$layers" -v private_list="$private" '
function layer_of_path(p, prefix,   rest) {
    rest = substr(p, length(prefix) + 1)
    return index(rest, "/") ? substr(rest, 1, index(rest, "/") - 1) : ""
}
function offend(where, why) {
    print where ": " why > "/dev/stderr"
    failures++
}
BEGIN {
    n = split(layers, order, " ")
    for (i = 1; i <= n; i++) {
        m = split(order[i], peers, "|")
        for (j = 1; j <= m; j++) rank[peers[j]] = i
    }
    split(private_list, hidden, " ")
    for (i in hidden) if (hidden[i] != "") is_private[hidden[i]] = 1
}
FNR == 1 {
    file = FILENAME
    side = "outside"; layer = ""
    if (file ~ /^(tests|fuzz)\//) side = "checks"
    if (file ~ /^include\//) {
        side = "public"
        if (file ~ /^include\/qel\/ipc\/[^\/]+\//) layer = layer_of_path(file, "include/qel/ipc/")
    } else if (file ~ /^src\//) {
        side = "private"
        layer = layer_of_path(file, "src/")
    }
    if (layer != "" && !(layer in rank)) {
        offend(file, "\x27" layer "\x27 is not one of the layers (" layers ")")
        layer = ""
    }
}
/^[ \t]*#[ \t]*include[ \t]*[<"]/ {
    path = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*[<"]/, "", path)
    sub(/[>"].*$/, "", path)
    where = file ":" FNR ": " $0
    # A private header, named as "layer/x.hpp" or through a path into src/.
    hidden_name = ""
    if (path in is_private) hidden_name = path
    else if (match(path, /(^|\/)src\//)) {
        rest = substr(path, RSTART + RLENGTH)
        if (rest in is_private) hidden_name = rest
    }
    included = ""
    if (hidden_name != "") {
        if (side == "public") offend(where, "a public header includes the private " hidden_name)
        else if (side == "outside") offend(where, "the private " hidden_name " is for the library\x27s own sources")
        if (index(hidden_name, "/")) included = substr(hidden_name, 1, index(hidden_name, "/") - 1)
    } else if (path ~ /^qel\/ipc\/[^\/]+\//) {
        included = layer_of_path(path, "qel/ipc/")
        if (!(included in rank)) {
            offend(where, "\x27" included "\x27 is not one of the layers (" layers ")")
            included = ""
        }
    }
    if (layer != "" && included != "" && (included in rank)) {
        if (rank[included] > rank[layer])
            offend(where, layer " includes " included ", a higher layer")
        else if (rank[included] == rank[layer] && included != layer)
            offend(where, layer " includes " included ", a layer beside it")
    }
}
END {
    if (failures > 0) {
        print "check_layering: " failures " offending include(s)" > "/dev/stderr"
        exit 1
    }
    print "check_layering: includes go down " layers "; private headers stay in src/"
}' "${files[@]}"
