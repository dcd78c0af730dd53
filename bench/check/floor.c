/* The floor of one look-up as a whole process: open the index, read its
 * header page, the two table entries of the hash's prefix and the bucket
 * they point at, and exit. No decoding and no checks; what a program that
 * answers one look-up cannot do without.
 *
 *   check_floor INDEX HEXDIGEST        (prints the bucket's size)
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int main(int argc, char **argv) {
    if (argc != 3 || strlen(argv[2]) < 5) {
        fprintf(stderr, "usage: check_floor INDEX HEXDIGEST\n");
        return 2;
    }
    uint32_t prefix = 0;
    for (int i = 0; i < 5; ++i) {
        const int v = hexval(argv[2][i]);
        if (v < 0) return 2;
        prefix = prefix << 4 | (uint32_t)v;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 3;
    unsigned char header[4096];
    if (pread(fd, header, sizeof header, 0) != (ssize_t)sizeof header ||
        memcmp(header, "LKMIDX\r\n", 8) != 0)
        return 3;
    uint64_t span[2]; /* little-endian on every machine this runs on */
    if (pread(fd, span, sizeof span, 4096 + 8 * (off_t)prefix) != (ssize_t)sizeof span ||
        span[1] < span[0] || span[1] - span[0] > (64u << 20))
        return 3;
    const size_t size = (size_t)(span[1] - span[0]);
    unsigned char *bucket = malloc(size ? size : 1);
    if (!bucket || pread(fd, bucket, size, (off_t)span[0]) != (ssize_t)size) return 3;
    printf("%zu\n", size);
    free(bucket);
    close(fd);
    return 0;
}
