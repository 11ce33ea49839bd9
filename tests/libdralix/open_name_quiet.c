/* A client program that looks printers up by name where the lookup fails:
 * a file with a bad speed, a missing file, a name not in the file. The
 * library must print nothing on the program's streams and tell the three
 * apart by errno. Exits 0 when it does; says what went wrong otherwise. */
#define _POSIX_C_SOURCE 200809L

#include <dralix.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char *what) {
    fprintf(stderr, "open_name_quiet: %s\n", what);
    return 1;
}

/* Points descriptor `fd` at a fresh temporary file; its old target in *saved. */
static int capture(int fd, char *path, int *saved) {
    const int tmp = mkstemp(path);
    if (tmp < 0) return -1;
    *saved = dup(fd);
    if (*saved < 0 || dup2(tmp, fd) < 0) return -1;
    close(tmp);
    return 0;
}

static long size_of(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? (long)st.st_size : -1;
}

int main(void) {
    char dir[] = "/tmp/drxquiet-XXXXXX";
    if (mkdtemp(dir) == NULL) return fail("mkdtemp");
    char bad_speed[256];
    char good[256];
    char missing[256];
    snprintf(bad_speed, sizeof bad_speed, "%s/bad_speed.dat", dir);
    snprintf(good, sizeof good, "%s/good.dat", dir);
    snprintf(missing, sizeof missing, "%s/none.dat", dir);
    FILE *f = fopen(bad_speed, "w");
    if (f == NULL) return fail("write bad_speed.dat");
    fputs("caixa1 4660 /dev/null CH2 9601\n", f);
    fclose(f);
    f = fopen(good, "w");
    if (f == NULL) return fail("write good.dat");
    fputs("caixa1 4660 /dev/null CH2 9600\n", f);
    fclose(f);

    char out_path[] = "/tmp/drxquiet-out-XXXXXX";
    char err_path[] = "/tmp/drxquiet-err-XXXXXX";
    int saved_out = -1;
    int saved_err = -1;
    if (capture(1, out_path, &saved_out) != 0 || capture(2, err_path, &saved_err) != 0) return fail("capture");

    struct {
        const char *name;
        const char *file;
        struct dralix_client *got;
        int err;
    } cases[3] = {
        {"caixa1", bad_speed, NULL, 0},
        {"caixa1", missing, NULL, 0},
        {"caixa9", good, NULL, 0},
    };
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        cases[i].got = dralix_open_name(cases[i].name, cases[i].file);
        cases[i].err = errno;
    }
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);

    int status = 0;
    const long out_bytes = size_of(out_path);
    const long err_bytes = size_of(err_path);
    if (out_bytes != 0) status = fail("the library wrote to standard output");
    if (err_bytes != 0) status = fail("the library wrote to standard error");
    const int expected[3] = {EINVAL, ENOENT, ENXIO};
    const char *labels[3] = {"bad speed", "missing file", "unknown name"};
    for (int i = 0; i < 3; ++i) {
        if (cases[i].got != NULL) {
            status = fail(labels[i]);
            dralix_close(cases[i].got);
        } else if (cases[i].err != expected[i]) {
            fprintf(stderr, "open_name_quiet: %s: errno %d (%s), expected %d (%s)\n", labels[i], cases[i].err,
                    strerror(cases[i].err), expected[i], strerror(expected[i]));
            status = 1;
        }
    }
    if (cases[0].err == cases[1].err || cases[1].err == cases[2].err || cases[0].err == cases[2].err) {
        status = fail("two failures share an errno");
    }
    unlink(out_path);
    unlink(err_path);
    unlink(bad_speed);
    unlink(good);
    rmdir(dir);
    return status;
}
