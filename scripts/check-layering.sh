#!/usr/bin/env bash
# Fails when an #include runs against the layering described in ARCHITECTURE.md: a component may
# include its own folder and the folders of lower layers, never a higher layer or a sibling of its
# own layer.
set -euo pipefail
cd "$(dirname "$0")/.."

# Layer of every component (the first folder under include/vexa/ or src/<library>/, or the header's
# own name for the single-file ones at the top of include/vexa/; python/ is the Python module).
layer_of() {
    case "$1" in
        support | trace) echo 0 ;;
        exchange) echo 1 ;;
        error | target | version) echo 2 ;;
        graph) echo 3 ;;
        schedule) echo 4 ;;
        memory) echo 5 ;;
        compile | lowering) echo 6 ;;
        verify) echo 7 ;;
        gemm) echo 8 ;;
        rowwise | attention | mlp) echo 9 ;;
        model) echo 10 ;;
        compiler) echo 11 ;;
        device) echo 12 ;;
        tools | onnx) echo 13 ;;
        python) echo 14 ;;
        *) echo "unknown" ;;
    esac
}

# The component a path inside include/vexa or src/ belongs to.
component_of() {
    local path="$1"
    # The Python module's bindings are one component above every library.
    case "$path" in python/*) echo python && return ;; esac
    path="${path#include/vexa/}"
    path="${path#src/compiler/}"
    path="${path#src/}"
    path="${path%%/*}"
    path="${path%.hpp}"
    echo "${path%.cpp}"
}

status=0
while IFS= read -r file; do
    from=$(component_of "$file")
    from_layer=$(layer_of "$from")
    while IFS= read -r included; do
        case "$included" in
            vexa/*) to=$(component_of "include/$included") ;;
            */*) to=$(component_of "src/compiler/$included") ;;
            *) continue ;;
        esac
        [ "$to" = "$from" ] && continue
        to_layer=$(layer_of "$to")
        if [ "$from_layer" = unknown ] || [ "$to_layer" = unknown ]; then
            echo "$file: includes \"$included\": component '$from' or '$to' has no layer"
            status=1
        elif [ "$to_layer" -ge "$from_layer" ]; then
            echo "$file: includes \"$included\": layer $to_layer ($to) is not below layer $from_layer ($from)"
            status=1
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done < <(find include/vexa src python/src -name '*.hpp' -o -name '*.cpp' | sort)

if [ "$status" -eq 0 ]; then
    echo "layering: every include goes to its own component or a lower layer"
fi
exit "$status"
