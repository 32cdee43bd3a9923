/*
 * hide_files PATH... -- PROGRAM [ARG...]
 *
 * Runs PROGRAM in a mount namespace of its own in which every PATH is
 * hidden: a directory behind an empty read-only tmpfs, a file behind
 * /dev/null (the dynamic loader then finds no library there). Without root
 * the namespace comes with a user namespace that maps the caller to root.
 * The tests use it to run the AppImage as if this machine had none of the
 * libraries it bundles.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

static int write_file(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

int main(int argc, char **argv) {
    int split = 1;
    while (split < argc && strcmp(argv[split], "--") != 0) ++split;
    if (split + 1 >= argc) {
        fprintf(stderr, "usage: hide_files PATH... -- PROGRAM [ARG...]\n");
        return 2;
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWNS | CLONE_NEWUSER) != 0) {
        fprintf(stderr, "hide_files: unshare: %s\n", strerror(errno));
        return 1;
    }
    if (uid != 0) {
        char map[64];
        snprintf(map, sizeof map, "0 %u 1\n", (unsigned)uid);
        if (write_file("/proc/self/uid_map", map) != 0 || write_file("/proc/self/setgroups", "deny") != 0) {
            fprintf(stderr, "hide_files: cannot map the user: %s\n", strerror(errno));
            return 1;
        }
        snprintf(map, sizeof map, "0 %u 1\n", (unsigned)gid);
        if (write_file("/proc/self/gid_map", map) != 0) {
            fprintf(stderr, "hide_files: cannot map the group: %s\n", strerror(errno));
            return 1;
        }
    }
    if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
        fprintf(stderr, "hide_files: cannot make the mounts private: %s\n", strerror(errno));
        return 1;
    }
    for (int i = 1; i < split; ++i) {
        struct stat st;
        if (stat(argv[i], &st) != 0) continue; /* nothing there to hide */
        const int rc = S_ISDIR(st.st_mode)
                           ? mount("tmpfs", argv[i], "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=4k,mode=0755")
                           : mount("/dev/null", argv[i], NULL, MS_BIND, NULL);
        if (rc != 0) {
            fprintf(stderr, "hide_files: cannot hide %s: %s\n", argv[i], strerror(errno));
            return 1;
        }
    }
    execvp(argv[split + 1], argv + split + 1);
    fprintf(stderr, "hide_files: cannot start %s: %s\n", argv[split + 1], strerror(errno));
    return 127;
}
