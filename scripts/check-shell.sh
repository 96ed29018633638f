#!/usr/bin/env bash
# Fails when shellcheck finds a fault in a shell script of the repository.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
git ls-files -z '*.sh' | xargs -0 shellcheck -x
