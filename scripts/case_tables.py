#!/usr/bin/env python3
"""Writes random/case_tables.cpp from the Unicode character database.

Needs the Debian package unicode-data (UnicodeData.txt and DerivedAge.txt), which only
this generator uses; the generated file is part of the sources.

Mapping tables (lower and upper case): the simple case mappings of the characters of
Unicode 1.1 within 19 blocks of 128 units, with the historic pairs of that version
(capital reversed E with small reversed e, Georgian capitals with the small letters);
units that keep their case, and pairs whose distance does not fit a signed byte other
than those of the exception lists, stay unchanged.

Fold tables: the case classes of Unicode 9.0 in the Basic Multilingual Plane, formed by
the simple uppercase, lowercase and titlecase mappings; the low fold maps a unit to the
smallest unit of its class, the high fold to the largest (but leaves U+00DF).
"""
import sys

UCD = '/usr/share/unicode/'
MAPPED_BLOCKS = [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                 0x21, 0x3C, 0x3D, 0x3E, 0x3F, 0x42, 0x49, 0x1FE]
LOWER_EXCEPTIONS = [(0x0181, 0x0253), (0x0186, 0x0254), (0x018A, 0x0257), (0x018E, 0x0258),
                    (0x018F, 0x0259), (0x0190, 0x025B), (0x0193, 0x0260), (0x0194, 0x0263),
                    (0x0196, 0x0269), (0x0197, 0x0268), (0x019C, 0x026F), (0x019D, 0x0272),
                    (0x01A9, 0x0283), (0x01AE, 0x0288), (0x01B1, 0x028A), (0x01B2, 0x028B),
                    (0x01B7, 0x0292), (0x1FF8, 0x1F78), (0x1FF9, 0x1F79)]
UPPER_EXCEPTIONS = [(0x017F, 0x0053)] + [(b, a) for a, b in LOWER_EXCEPTIONS]
UPPER_EXCEPTIONS.sort()
# Units that keep their case in both tables.
CASELESS = [0x00B5, 0x00DF, 0x0130, 0x0131, 0x03C2, 0x1E9E, 0x0189, 0x0256, 0x2126, 0x212A, 0x212B]
# Historic lower-case pairs: Georgian capitals to the small letters.
HISTORIC_LOWER = {c: c + 0x30 for c in range(0x10A0, 0x10C6)}
# The small turned e has no capital here (the capital reversed E maps to U+0258).
NO_UPPER = [0x01DD]
EXCEPTION = -128


def read_ucd():
    data = {}
    for line in open(UCD + 'UnicodeData.txt'):
        f = line.split(';')
        cp = int(f[0], 16)
        if cp <= 0xFFFF:
            data[cp] = tuple(int(x, 16) if x.strip() else None for x in (f[12], f[13], f[14]))
    age = {}
    for line in open(UCD + 'DerivedAge.txt'):
        line = line.split('#')[0].strip()
        if not line:
            continue
        r, a = [x.strip() for x in line.split(';')]
        a = tuple(int(x) for x in a.split('.'))
        lo, hi = ([int(x, 16) for x in r.split('..')] if '..' in r else [int(r, 16)] * 2)
        for c in range(lo, min(hi, 0xFFFF) + 1):
            age[c] = a
    return data, age


def mapping(data, age, which, exceptions, extra, removed):
    version = (1, 1)
    special = dict(exceptions)
    m = {}
    for c, maps in data.items():
        t = maps[which]
        if (c >> 7) not in MAPPED_BLOCKS or t is None or c in special:
            continue
        if age.get(c, (99,)) > version or age.get(t, (99,)) > version:
            continue
        if -127 <= t - c <= 127:
            m[c] = t
    m.update(extra)
    for c in CASELESS + removed:
        m.pop(c, None)
    deltas = []
    for b in MAPPED_BLOCKS:
        for u in range(b << 7, (b + 1) << 7):
            deltas.append(EXCEPTION if u in special else m.get(u, u) - u)
    return deltas, len(m) + len(special)


def folds(data, age):
    version = (9, 0)
    parent = {}

    def find(x):
        while parent.get(x, x) != x:
            x = parent[x]
        return x

    for c, maps in data.items():
        if age.get(c, (99,)) > version:
            continue
        for t in maps:
            if t is not None and t <= 0xFFFF and age.get(t, (99,)) <= version:
                a, b = find(c), find(t)
                if a != b:
                    parent[max(a, b)] = min(a, b)
    classes = {}
    for c in set(parent) | set(parent.values()):
        classes.setdefault(find(c), set()).add(c)
    low, high = {}, {}
    for members in classes.values():
        for c in members:
            low[c] = min(members)
            high[c] = c if c == 0x00DF else max(members)
    return low, high, len(classes)


def fold_table(target):
    blocks = sorted({c >> 7 for c, t in target.items() if t != c})
    index = [-1] * 512
    deltas = []
    for i, b in enumerate(blocks):
        index[b] = 128 * i
        deltas += [target.get(u, u) - u for u in range(b << 7, (b + 1) << 7)]
    return index, deltas, len(blocks)


def rows(values, per_line=16):
    return ',\n'.join('    ' + ', '.join(str(v) for v in values[i:i + per_line])
                      for i in range(0, len(values), per_line))


def main(out_path):
    data, age = read_ucd()
    lower, lower_count = mapping(data, age, 1, LOWER_EXCEPTIONS, HISTORIC_LOWER, [])
    upper, upper_count = mapping(data, age, 0, UPPER_EXCEPTIONS, {0x01C5: 0x01C4}, NO_UPPER)
    low, high, class_count = folds(data, age)
    low_index, low_deltas, low_blocks = fold_table(low)
    high_index, high_deltas, high_blocks = fold_table(high)
    assert (class_count, low_blocks, high_blocks) == (1102, 31, 29), (class_count, low_blocks, high_blocks)
    case_index = [-1] * 512
    for i, b in enumerate(MAPPED_BLOCKS):
        case_index[b] = 128 * i

    def pairs(p):
        return ', '.join('0x%04X, 0x%04X' % x for x in p) + ', 0'

    with open(out_path, 'w') as f:
        f.write('// Generated by scripts/case_tables.py; do not edit.\n')
        f.write('// %d units map to lower case, %d to upper case; %d case classes.\n'
                % (lower_count, upper_count, class_count))
        f.write('#include "random/case_tables.h"\n\n')
        f.write('const int16_t rngCaseIndex[RNG_CASE_BLOCKS] = {\n%s};\n\n' % rows(case_index))
        f.write('const int8_t rngLowerDeltas[RNG_CASE_MAPPED_BLOCKS * 128] = {\n%s};\n\n' % rows(lower))
        f.write('const int8_t rngUpperDeltas[RNG_CASE_MAPPED_BLOCKS * 128] = {\n%s};\n\n' % rows(upper))
        f.write('const char16_t rngLowerExceptions[] = {%s};\n' % pairs(LOWER_EXCEPTIONS))
        f.write('const char16_t rngUpperExceptions[] = {%s};\n\n' % pairs(UPPER_EXCEPTIONS))
        f.write('const int32_t rngFoldLowIndex[RNG_CASE_BLOCKS] = {\n%s};\n\n' % rows(low_index))
        f.write('const int32_t rngFoldLowDeltas[RNG_FOLD_LOW_BLOCKS * 128] = {\n%s};\n\n' % rows(low_deltas))
        f.write('const int32_t rngFoldHighIndex[RNG_CASE_BLOCKS] = {\n%s};\n\n' % rows(high_index))
        f.write('const int32_t rngFoldHighDeltas[RNG_FOLD_HIGH_BLOCKS * 128] = {\n%s};\n' % rows(high_deltas))


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'random/case_tables.cpp')
