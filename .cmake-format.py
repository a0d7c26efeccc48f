# The layout of the CMake files (cmake-format, Debian's package; checked by
# the format stage of scripts/test.sh). Lines as wide as the C++ sources';
# comments are left as written (no reflow), names and keywords as spelled.
# The project's own functions, so that their keywords group as CMake's do.
with section("parse"):
  additional_commands = {
    'kp36_add_gtest': {'pargs': '1+'},
    'kp36_add_fuzzer': {'pargs': '1+', 'kwargs': {'RUNS': 1, 'MAX_LEN': 1, 'DICT': 1}},
  }

with section("format"):
  line_width = 100
  tab_size = 2
  max_subgroups_hwrap = 4
  max_pargs_hwrap = 12
  max_rows_cmdline = 4
  max_lines_hwrap = 4
  dangle_parens = False
  command_case = 'unchanged'
  keyword_case = 'unchanged'
  enable_sort = False
  autosort = False

with section("markup"):
  enable_markup = False
