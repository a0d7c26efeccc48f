# What the packaging tests share: a scratch folder removed at exit, a
# failure that ends the test with one line, and the start time.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
start=$SECONDS
