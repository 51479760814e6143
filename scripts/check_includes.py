#!/usr/bin/env python3
"""Finds includes in the library's folders that the including file does not use.

A project header ("folder/Unit.h") is used when one of the names it declares appears in the
including file: the classes, structs, unions and enums it declares and their enumerators, the
functions, variables, constants and type aliases of its namespace and class scopes, and its
macros. A standard or system header (<thread>) is used when one of the names listed for it in
STANDARD below appears; a header missing from that table is not checked. A file's own header
(Unit.cpp including "folder/Unit.h") and an include whose line ends in a `// keep: why` comment
are not checked. A header included twice in one file is reported at its second include. Each
include found is printed as file:line with the header, and the exit status is 1.

The check asks for what the file itself names, not for what compiles: an include kept only for
the headers it includes in turn is reported, and its fix is to include those headers.

Usage: check_includes.py [ROOT]   (ROOT defaults to the repository holding this script)
"""

import re
import sys

from check_layers import LAYERS, library_sources, report, tree_root

FOLDERS = tuple(folder for peers in LAYERS for folder in peers)

# Standard and system headers: the names whose appearance uses each. A name with "std::" must
# appear qualified (as it does in this code), one without it as a bare identifier; a name ending
# in "*" is a prefix.
STANDARD = {
    "algorithm": "std::sort std::stable_sort std::min std::max std::minmax std::clamp std::find "
                 "std::find_if std::find_if_not std::find_end std::find_first_of std::copy "
                 "std::copy_n std::copy_if std::copy_backward std::fill std::fill_n std::equal "
                 "std::lexicographical_compare std::reverse std::reverse_copy std::remove "
                 "std::remove_if std::remove_copy std::unique std::lower_bound std::upper_bound "
                 "std::binary_search std::equal_range std::any_of std::all_of std::none_of "
                 "std::count std::count_if std::transform std::min_element std::max_element "
                 "std::minmax_element std::swap_ranges std::replace std::replace_if "
                 "std::mismatch std::search std::search_n std::partition std::stable_partition "
                 "std::nth_element std::partial_sort std::merge std::inplace_merge std::rotate "
                 "std::for_each std::for_each_n std::generate std::generate_n std::is_sorted "
                 "std::is_sorted_until std::includes std::set_union std::set_intersection "
                 "std::set_difference std::adjacent_find std::shuffle std::make_heap "
                 "std::push_heap std::pop_heap std::sort_heap std::is_permutation "
                 "std::next_permutation std::prev_permutation std::ranges std::move_backward "
                 "std::iter_swap",
    "any": "std::any std::any_cast std::make_any std::bad_any_cast",
    "array": "std::array std::to_array",
    "atomic": "std::atomic std::atomic_flag std::atomic_thread_fence std::memory_order* "
              "std::atomic_ref",
    "bit": "std::bit_cast std::popcount std::countl_zero std::countr_zero std::countl_one "
           "std::countr_one std::has_single_bit std::bit_width std::bit_ceil std::bit_floor "
           "std::rotl std::rotr std::endian std::byteswap",
    "bitset": "std::bitset",
    "cassert": "assert",
    "cctype": "isalpha isdigit isalnum isspace isupper islower isxdigit ispunct isprint iscntrl "
              "isgraph isblank toupper tolower",
    "cerrno": "errno E*",
    "cfloat": "FLT_* DBL_* LDBL_*",
    "charconv": "std::to_chars std::from_chars std::chars_format std::to_chars_result "
                "std::from_chars_result",
    "chrono": "std::chrono std::literals std::chrono_literals",
    "cinttypes": "PRI* SCN* imaxabs imaxdiv strtoimax strtoumax",
    "climits": "CHAR_BIT *_MIN *_MAX",
    "limits.h": "CHAR_BIT *_MIN *_MAX",
    "cmath": "std::abs std::fabs std::floor std::ceil std::round std::lround std::llround "
             "std::trunc std::fmod std::modf std::pow std::sqrt std::exp std::exp2 std::log "
             "std::log2 std::log10 std::sin std::cos std::tan std::asin std::acos std::atan "
             "std::atan2 std::sinh std::cosh std::tanh std::isnan std::isinf std::isfinite "
             "std::signbit std::copysign std::nearbyint std::rint std::lrint std::llrint "
             "std::frexp std::ldexp std::scalbn std::ilogb std::logb std::nextafter std::hypot "
             "std::fpclassify std::remainder std::fma std::cbrt std::fmin std::fmax std::expm1 "
             "std::log1p std::fdim std::erf std::tgamma std::lgamma "
             "abs fabs floor ceil round lround llround trunc fmod modf pow sqrt exp exp2 log "
             "log2 log10 sin cos tan asin acos atan atan2 isnan isinf isfinite signbit copysign "
             "nearbyint rint lrint llrint frexp ldexp scalbn nextafter hypot fpclassify "
             "HUGE_VAL* INFINITY NAN FP_*",
    "condition_variable": "std::condition_variable std::condition_variable_any std::cv_status",
    "cstddef": "size_t ptrdiff_t nullptr_t max_align_t offsetof std::byte std::to_integer",
    "cstdint": "int8_t int16_t int32_t int64_t uint8_t uint16_t uint32_t uint64_t intptr_t "
               "uintptr_t intmax_t uintmax_t int_least*_t uint_least*_t int_fast*_t "
               "uint_fast*_t INT*_MAX INT*_MIN UINT*_MAX INT*_C UINT*_C SIZE_MAX PTRDIFF_*",
    "cstdio": "printf fprintf snprintf sprintf vsnprintf vfprintf puts fputs fputc putc putchar "
              "fopen fclose fread fwrite fflush fgets fgetc getc fseek ftell rewind remove "
              "rename tmpfile perror stdin stdout stderr FILE EOF BUFSIZ SEEK_* sscanf fscanf "
              "setvbuf fileno",
    "cstdlib": "std::abs std::div std::ldiv std::lldiv abs labs llabs div malloc calloc realloc "
               "free aligned_alloc exit _Exit abort atexit quick_exit getenv setenv unsetenv "
               "system strtol strtoll strtoul strtoull strtod strtof strtold atoi atol atoll "
               "atof qsort bsearch rand srand mkstemp mkdtemp realpath EXIT_SUCCESS "
               "EXIT_FAILURE RAND_MAX",
    "cstring": "memcpy memmove memset memcmp memchr memrchr memmem strlen strnlen strcmp strncmp "
               "strchr strrchr strstr strerror strerror_r strcpy strncpy strcat strncat strtok "
               "strspn strcspn strpbrk strcoll strxfrm strdup strcasecmp strncasecmp",
    "ctime": "time_t tm time mktime timegm gmtime gmtime_r localtime localtime_r strftime "
             "difftime clock clock_t timespec clock_gettime CLOCKS_PER_SEC CLOCK_*",
    "time.h": "time_t tm time mktime timegm gmtime gmtime_r localtime localtime_r strftime "
              "difftime clock clock_t timespec clock_gettime nanosleep tzset CLOCKS_PER_SEC "
              "CLOCK_*",
    "deque": "std::deque",
    "exception": "std::exception std::exception_ptr std::current_exception "
                 "std::rethrow_exception std::make_exception_ptr std::terminate "
                 "std::uncaught_exceptions std::nested_exception std::throw_with_nested "
                 "std::rethrow_if_nested std::bad_exception std::set_terminate",
    "filesystem": "std::filesystem",
    "functional": "std::function std::hash std::ref std::cref std::reference_wrapper "
                  "std::invoke std::bind std::bind_front std::less std::greater "
                  "std::less_equal std::greater_equal std::equal_to std::not_equal_to "
                  "std::plus std::minus std::multiplies std::identity std::not_fn "
                  "std::mem_fn std::placeholders std::bad_function_call",
    "initializer_list": "std::initializer_list",
    "iterator": "std::iterator_traits std::begin std::end std::cbegin std::cend std::rbegin "
                "std::rend std::size std::ssize std::data std::empty std::next std::prev "
                "std::advance std::distance std::back_inserter std::front_inserter "
                "std::inserter std::back_insert_iterator std::reverse_iterator "
                "std::move_iterator std::make_move_iterator std::*_iterator_tag "
                "std::contiguous_iterator std::random_access_iterator std::input_iterator "
                "std::forward_iterator std::bidirectional_iterator std::output_iterator "
                "std::sentinel_for std::default_sentinel",
    "list": "std::list",
    "map": "std::map std::multimap",
    "memory": "std::unique_ptr std::shared_ptr std::weak_ptr std::make_unique "
              "std::make_unique_for_overwrite std::make_shared std::allocate_shared "
              "std::allocator std::allocator_traits std::addressof std::destroy_at "
              "std::construct_at std::destroy std::destroy_n std::uninitialized_* std::align "
              "std::assume_aligned std::pointer_traits std::to_address std::static_pointer_cast "
              "std::dynamic_pointer_cast std::const_pointer_cast std::reinterpret_pointer_cast "
              "std::enable_shared_from_this std::default_delete std::owner_less "
              "std::bad_weak_ptr std::out_ptr std::inout_ptr",
    "mutex": "std::mutex std::recursive_mutex std::timed_mutex std::recursive_timed_mutex "
             "std::lock_guard std::unique_lock std::scoped_lock std::once_flag std::call_once "
             "std::lock std::try_lock std::adopt_lock std::defer_lock std::try_to_lock",
    "new": "std::nothrow std::bad_alloc std::launder std::align_val_t "
           "std::hardware_destructive_interference_size "
           "std::hardware_constructive_interference_size std::set_new_handler "
           "std::bad_array_new_length new delete",
    "optional": "std::optional std::nullopt std::make_optional std::bad_optional_access "
                "std::nullopt_t",
    "random": "std::mt19937 std::mt19937_64 std::random_device std::minstd_rand* "
              "std::uniform_int_distribution std::uniform_real_distribution "
              "std::normal_distribution std::bernoulli_distribution std::default_random_engine "
              "std::seed_seq std::discrete_distribution std::linear_congruential_engine "
              "std::mersenne_twister_engine std::generate_canonical",
    "set": "std::set std::multiset",
    "span": "std::span std::dynamic_extent std::as_bytes std::as_writable_bytes",
    "stdexcept": "std::logic_error std::runtime_error std::invalid_argument std::domain_error "
                 "std::length_error std::out_of_range std::range_error std::overflow_error "
                 "std::underflow_error",
    "string": "std::string std::basic_string std::wstring std::u8string std::u16string "
              "std::u32string std::to_string std::to_wstring std::stoi std::stol std::stoll "
              "std::stoul std::stoull std::stof std::stod std::stold std::getline "
              "std::char_traits std::string_literals std::literals std::erase std::erase_if",
    "string_view": "std::string_view std::basic_string_view std::wstring_view "
                   "std::u8string_view std::u16string_view std::u32string_view "
                   "std::string_view_literals std::literals",
    "system_error": "std::error_code std::error_condition std::system_error "
                    "std::generic_category std::system_category std::errc "
                    "std::make_error_code",
    "thread": "std::thread std::jthread std::this_thread std::stop_token std::stop_source",
    "type_traits": "std::is_* std::remove_* std::add_* std::enable_if* std::conditional* "
                   "std::decay* std::underlying_type* std::integral_constant std::true_type "
                   "std::false_type std::bool_constant std::common_type* std::invoke_result* "
                   "std::make_signed* std::make_unsigned* std::void_t std::conjunction* "
                   "std::disjunction* std::negation* std::has_* std::type_identity* "
                   "std::aligned_storage* std::alignment_of* std::rank* std::extent* "
                   "std::is_constant_evaluated std::declval std::*_v std::*_t",
    "typeinfo": "typeid std::type_info std::bad_cast std::bad_typeid",
    "unordered_map": "std::unordered_map std::unordered_multimap",
    "unordered_set": "std::unordered_set std::unordered_multiset",
    "utility": "std::move std::forward std::swap std::exchange std::pair std::make_pair "
               "std::as_const std::declval std::integer_sequence std::index_sequence "
               "std::make_index_sequence std::make_integer_sequence std::index_sequence_for "
               "std::in_place* std::cmp_* std::in_range std::to_underlying std::unreachable "
               "std::piecewise_construct std::tuple_size std::tuple_element std::get",
    "emmintrin.h": "_mm_* __m128*",
    "signal.h": "signal sigaction raise kill sigset_t sigemptyset sigaddset sigprocmask "
                "pthread_sigmask SIG* sig_atomic_t",
    "unistd.h": "read write close lseek pread pwrite fsync fdatasync ftruncate unlink rmdir "
                "access getpid getppid fork execv execvp execve _exit sleep usleep dup dup2 "
                "pipe isatty sysconf getcwd chdir link symlink readlink gettid syscall "
                "truncate ssize_t off_t pid_t F_OK R_OK W_OK X_OK STDIN_FILENO STDOUT_FILENO "
                "STDERR_FILENO _SC_*",
    "fcntl.h": "open openat creat fcntl posix_fallocate posix_fadvise flock O_* F_* "
               "AT_* FD_CLOEXEC",
    "dirent.h": "DIR dirent opendir readdir closedir rewinddir fdopendir dirfd",
    "dlfcn.h": "dlopen dlsym dlclose dlerror dladdr RTLD_* Dl_info",
    "sys/stat.h": "stat fstat lstat fstatat mkdir chmod fchmod umask S_* mode_t st_*",
    "sys/file.h": "flock LOCK_*",
    "sys/mman.h": "mmap munmap msync madvise mprotect MAP_* PROT_* MS_* MADV_*",
    "sys/random.h": "getrandom GRND_*",
    "sys/syscall.h": "syscall SYS_*",
    "pthread.h": "pthread_*",
}

_KEYWORDS = set("""
alignas alignof and asm auto bool break case catch char char8_t char16_t char32_t class
co_await co_return co_yield concept const consteval constexpr constinit const_cast continue
decltype default delete do double dynamic_cast else enum explicit export extern false final float
for friend goto if inline int long mutable namespace new noexcept not nullptr operator or override
private protected public register reinterpret_cast requires return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try typedef typeid
typename union unsigned using virtual void volatile wchar_t while std
""".split())

_INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"](.*)$')
_TOKEN = re.compile(r"[A-Za-z_]\w*|::|\S")
_IDENT = re.compile(r"[A-Za-z_]\w*")


_COMMENT_OR_LITERAL = re.compile(
    r'//[^\n]*'                                   # line comment
    r'|/\*.*?(?:\*/|\Z)'                           # block comment
    r'|(?<![\w])R"([^(\s]*)\(.*?\)\1"'             # raw string
    r'|"(?:\\.|[^"\\\n])*"'                          # string
    r"|(?<![\w'])'(?:\\.|[^'\\\n])*'",                 # character, not a digit separator
    re.DOTALL)


def _blank(match):
    token = match.group(0)
    lines = "\n" * token.count("\n")
    if token.startswith("/"):
        return " " + lines
    return token[-1] * 2 + lines


def strip_comments_and_literals(text):
    """The text with comments removed and string and character literals emptied; line breaks are
    kept so that line numbers stay right."""
    return _COMMENT_OR_LITERAL.sub(_blank, text)


def _logical_lines(text):
    """Each line with its backslash continuations joined."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        while line.endswith("\\") and i + 1 < len(lines):
            i += 1
            line = line[:-1] + " " + lines[i]
        yield line
        i += 1


def declared_names(text):
    """The names a header declares for its includers (see the module's description)."""
    code = strip_comments_and_literals(text)
    names = set()
    body = []
    guards = set()
    for line in _logical_lines(code):
        stripped = line.strip()
        if stripped.startswith("#"):
            directive = re.match(r"#\s*(\w+)\s*(\w*)", stripped)
            if directive and directive.group(1) == "ifndef":
                guards.add(directive.group(2))
            elif directive and directive.group(1) == "define" and directive.group(2) not in guards:
                names.add(directive.group(2))
            body.append("")
        else:
            body.append(line)
    names |= _scope_names(_TOKEN.findall("\n".join(body)))
    return names - _KEYWORDS


def _scope_names(tokens):
    """Names declared at namespace, class and enum scope of a token stream."""
    names = set()
    scopes = []          # kind of each open brace: "ns", "class", "enum" or "body"
    head = []            # tokens of the current statement at this scope
    paren = 0            # parenthesis depth within the statement
    after_params = False  # a declarator's parameter list has closed
    after_equals = False  # the rest up to "," or ";" is an initializer
    i, n = 0, len(tokens)
    while i < n:
        token = tokens[i]
        if scopes and scopes[-1] == "body":
            if token == "{":
                scopes.append("body")
            elif token == "}":
                scopes.pop()
            i += 1
            continue
        if token == "template" and i + 1 < n and tokens[i + 1] == "<":
            depth, i = 0, i + 1
            while i < n:
                if tokens[i] in "<(":
                    depth += 1
                elif tokens[i] in ">)":
                    depth -= 1
                    if depth == 0:
                        break
                i += 1
            i += 1
            continue
        if token == "{":
            if paren == 0 and not after_equals and "namespace" in head:
                kind = "ns"
            elif paren == 0 and head == ["extern"]:
                kind = "ns"
            elif paren == 0 and not after_equals and not after_params and (
                    {"class", "struct", "union"} & set(head)):
                kind = "class"
            elif paren == 0 and not after_equals and "enum" in head:
                kind = "enum"
            else:
                kind = "body"
            scopes.append(kind)
            head, paren, after_params, after_equals = [], 0, False, False
            i += 1
            continue
        if token == "}":
            if scopes:
                scopes.pop()
            head, paren, after_params, after_equals = [], 0, False, False
            i += 1
            continue
        if token == ";" and paren == 0:
            head, after_params, after_equals = [], False, False
            i += 1
            continue
        if token == "(":
            paren += 1
        elif token == ")":
            paren -= 1
            if paren == 0:
                after_params = True
        elif paren == 0 and token == "=":
            after_equals = True
        elif paren == 0 and token == ",":
            after_params, after_equals = False, False
        elif paren == 0 and token == ":" and head and head[-1] in ("public", "private",
                                                                    "protected"):
            head = []
            i += 1
            continue
        if _IDENT.fullmatch(token) and paren == 0 and not after_params and not after_equals:
            following = tokens[i + 1] if i + 1 < n else ""
            previous = head[-1] if head else ""
            if previous in ("class", "struct", "union", "enum") and following != "::":
                names.add(token)
            elif previous == "namespace" or "using" in head[:1] and "namespace" in head:
                pass
            elif following in ("(", ";", "=", "[", "{", ",", "}", ":"):
                names.add(token)
        head.append(token)
        i += 1
    return names


def _standard_matcher(spec):
    """A regular expression that finds any of a header's listed names."""
    alternatives = []
    for name in spec.split():
        qualified = name.startswith("std::")
        bare = name[5:] if qualified else name
        pattern = re.escape(bare).replace(r"\*", r"\w*")
        if qualified:
            alternatives.append(r"\bstd\s*::\s*" + pattern + r"\b")
        else:
            alternatives.append(r"(?<![\w])" + pattern + r"\b")
    return re.compile("|".join(alternatives))


_STANDARD_MATCHERS = {header: _standard_matcher(spec) for header, spec in STANDARD.items()}


def unused_includes(root):
    """(file, line number, include as written, "unused" or "again") of each include found under
    the folders."""
    declared = {}

    def names_of(header):
        if header not in declared:
            path = root / header
            declared[header] = (declared_names(path.read_text(encoding="utf-8", errors="replace"))
                                if path.is_file() else None)
        return declared[header]

    found = []
    for _, path in library_sources(root, FOLDERS):
        found += _unused_in(root, path, names_of)
    return found


def _written(kind, header):
    return f"<{header}>" if kind == "<" else f'"{header}"'


def _unused_in(root, path, names_of):
    """The includes found in one file; `names_of` gives a project header's declared names."""
    text = path.read_text(encoding="utf-8", errors="replace")
    includes = []
    for number, line in enumerate(text.splitlines(), 1):
        match = _INCLUDE.match(line)
        if match and "keep:" not in match.group(3):
            includes.append((number, match.group(1), match.group(2)))
    if not includes:
        return []
    code = "\n".join(stripped for line, stripped in zip(text.split("\n"),
                                                      strip_comments_and_literals(text).split("\n"))
                     if not _INCLUDE.match(line))
    identifiers = set(_IDENT.findall(code))
    own = path.relative_to(root).with_suffix(".h").as_posix()
    found = []
    seen = set()
    for number, kind, header in includes:
        if header in seen:
            found.append((path.relative_to(root), number, _written(kind, header), "again"))
            continue
        seen.add(header)
        if kind == "<":
            matcher = _STANDARD_MATCHERS.get(header)
            if matcher is not None and not matcher.search(code):
                found.append((path.relative_to(root), number, _written(kind, header), "unused"))
            continue
        if header == own:
            continue
        names = names_of(header)
        if names is not None and names and not names & identifiers:
            found.append((path.relative_to(root), number, _written(kind, header), "unused"))
    return found


def main(argv):
    root = tree_root(argv, __doc__, "check_includes")
    if root is None:
        return 2
    found = unused_includes(root)
    lines = [f"{path}:{number}: {header} is included a second time" if why == "again" else
             f"{path}:{number}: {header} is included but none of its names is used"
             for path, number, header, why in found]
    return report(lines, "check_includes", "unused include(s)")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
