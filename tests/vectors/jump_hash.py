#!/usr/bin/env python3
"""Expected values of the jump consistent hash (Lamping and Veach, "A Fast, Minimal Memory,
Consistent Hash Algorithm", 2014), written independently from the paper's pseudo-code:

    b = -1; j = 0
    while j < num_buckets:
        b = j
        key = key * 2862933555777941757 + 1      (mod 2**64)
        j = (b + 1) * (2**31 / ((key >> 33) + 1))  (in double precision)
    return b

Prints the table of the load-balance group's test (groups_test.cpp) as C++ initialisers
{key, {bucket for each bucket count}}.
"""

MASK = (1 << 64) - 1


def jump(key, buckets):
    b, j = -1, 0
    while j < buckets:
        b = j
        key = (key * 2862933555777941757 + 1) & MASK
        j = int(float(b + 1) * (float(1 << 31) / float((key >> 33) + 1)))
    return b


KEYS = [0, 1, 2, 42, 0xDEADBEEF, 0x0123456789ABCDEF, MASK]
BUCKETS = [1, 2, 3, 7, 10, 100, 1000, 65536, (1 << 31) - 1]

if __name__ == "__main__":
    print("  const int32_t counts[] = {" + ", ".join(str(n) for n in BUCKETS) + "};")
    for key in KEYS:
        row = ", ".join(str(jump(key, n)) for n in BUCKETS)
        print(f"      {{0x{key:x}ull, {{{row}}}}},")
