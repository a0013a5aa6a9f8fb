/* c_converter IN.dat OUT.csv: the plain C anchor of the conversion benchmark. It reads the whole
 * raw memory image, formats every record into one buffer and writes it once. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Writes n as `width` zero-padded digits (n has at most `width` digits). */
static char* put_digits(char* d, unsigned long n, int width)
{
    int i;
    for (i = width - 1; i >= 0; --i) {
        d[i] = (char)('0' + n % 10);
        n /= 10;
    }
    return d + width;
}

static char* put_bytes(char* d, const unsigned char* r, int offset, int count)
{
    memcpy(d, r + offset, (size_t)count);
    return d + count;
}

static char* put_text(char* d, const char* text)
{
    size_t n = strlen(text);
    memcpy(d, text, n);
    return d + n;
}

int main(int argc, char** argv)
{
    FILE* in;
    FILE* out;
    long size;
    unsigned char* raw;
    char* text;
    char* d;
    long pos = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: c_converter IN.dat OUT.csv\n");
        return 2;
    }
    in = fopen(argv[1], "rb");
    if (!in || fseek(in, 0, SEEK_END) != 0 || (size = ftell(in)) < 0 ||
        fseek(in, 0, SEEK_SET) != 0) {
        perror(argv[1]);
        return 1;
    }
    raw = malloc((size_t)size + 1);
    /* At most 19 bytes of text per 8-byte measure record, 100 per 56-byte header record. */
    text = malloc((size_t)size / 8 * 19 + 128);
    if (!raw || !text || fread(raw, 1, (size_t)size, in) != (size_t)size) {
        perror(argv[1]);
        return 1;
    }
    fclose(in);

    d = text;
    while (pos + 8 <= size) {
        const unsigned char* r = raw + pos;
        unsigned long k = (unsigned long)r[1] << 16 | (unsigned long)r[2] << 8 | r[3];
        if (k == 12303291UL) {
            if (pos + 56 > size)
                break;
            d = put_text(d, "Id : ");
            d = put_bytes(d, r, 9, 7);
            d = put_text(d, "\r\nDate : 20");
            d = put_bytes(d, r, 17, 2);
            *d++ = '/';
            d = put_bytes(d, r, 19, 2);
            *d++ = '/';
            d = put_bytes(d, r, 21, 2);
            d = put_text(d, "\r\nTime : ");
            d = put_bytes(d, r, 25, 2);
            *d++ = ':';
            d = put_bytes(d, r, 27, 2);
            *d++ = ':';
            d = put_bytes(d, r, 29, 2);
            d = put_text(d, "\r\nLatitude : ");
            d = put_bytes(d, r, 33, 2);
            *d++ = '_';
            d = put_bytes(d, r, 35, 2);
            *d++ = '.';
            d = put_bytes(d, r, 37, 3);
            d = put_bytes(d, r, 41, 2);
            d = put_text(d, "\r\nLongitude : ");
            d = put_bytes(d, r, 44, 3);
            *d++ = '_';
            d = put_bytes(d, r, 47, 1);
            d = put_bytes(d, r, 49, 1);
            *d++ = '.';
            d = put_bytes(d, r, 50, 5);
            d = put_text(d, "\r\n");
            pos += 56;
        } else {
            unsigned long v = (unsigned long)r[5] << 16 | (unsigned long)r[6] << 8 | r[7];
            d = put_digits(d, k, k >= 10000000UL ? 8 : 7);
            *d++ = ';';
            d = put_digits(d, v, 8);
            *d++ = '\r';
            *d++ = '\n';
            pos += 8;
        }
    }

    out = fopen(argv[2], "wb");
    if (!out || fwrite(text, 1, (size_t)(d - text), out) != (size_t)(d - text) ||
        fclose(out) != 0) {
        perror(argv[2]);
        return 1;
    }
    free(raw);
    free(text);
    if (pos != size) {
        fprintf(stderr, "%s: Read past end of file\n", argv[1]);
        return 1;
    }
    return 0;
}
