/* floor_write IN OUT: the streaming-write floor of the conversion job. Streams IN (45 MB of ready
 * CSV text, in the page cache) into a new file OUT the way kyrane-convert writes its CSV: through a
 * temporary file beside OUT, 256 KiB blocks reused, write-back started after each block, fsync()
 * before the rename, so a power cut never leaves a partial file under OUT, and the folder's fsync()
 * after it, so the rename itself is on disk. Only the formatting is missing. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { Block = 256 << 10 };

int main(int argc, char** argv)
{
    static char block[Block];
    char tmp[4096];
    off_t written = 0;
    int in;
    int out;
    int folder;
    const char* slash;

    if (argc != 3) {
        fprintf(stderr, "usage: floor_write IN OUT\n");
        return 2;
    }
    if (snprintf(tmp, sizeof tmp, "%s.floor-tmp", argv[2]) >= (int)sizeof tmp)
        return 2;
    in = open(argv[1], O_RDONLY | O_CLOEXEC);
    out = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
        perror("floor_write");
        return 1;
    }
    for (;;) {
        ssize_t n = read(in, block, Block);
        ssize_t done = 0;
        if (n < 0) {
            perror(argv[1]);
            return 1;
        }
        if (n == 0)
            break;
        while (done < n) {
            ssize_t w = write(out, block + done, (size_t)(n - done));
            if (w <= 0) {
                perror(tmp);
                return 1;
            }
            done += w;
        }
        sync_file_range(out, written, n, SYNC_FILE_RANGE_WRITE);
        written += n;
    }
    if (fsync(out) != 0 || close(out) != 0 || rename(tmp, argv[2]) != 0) {
        perror(argv[2]);
        unlink(tmp);
        return 1;
    }
    slash = strrchr(argv[2], '/');
    if (slash && (size_t)(slash - argv[2]) < sizeof tmp) {
        memcpy(tmp, argv[2], (size_t)(slash - argv[2]) + 1);
        tmp[slash - argv[2] + 1] = '\0';
    } else {
        strcpy(tmp, ".");
    }
    folder = open(tmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    close(in);
    return 0;
}
