# What the packaging tests share: a scratch folder removed at exit, a
# failure that ends the test with one line, the start time, and the C
# locale (file lists compare in byte order).
export LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
start=$SECONDS
