/*
 * TELVAR's AppImage runtime: the small ELF program at the front of
 * TELVAR.AppImage that mounts the file system image appended to it and
 * starts the program inside.
 *
 * The AppImage format (type 2), as this runtime reads and the packaging
 * step (tools/package) writes it:
 *
 *   +--------------------------------------+ offset 0
 *   | ELF executable: this runtime         |
 *   |   e_ident[8..10] = 'A' 'I' 0x02      |  the type-2 magic, in the ELF
 *   |                                      |  identification's padding bytes,
 *   |                                      |  which the kernel ignores
 *   |   ... sections, section headers      |
 *   +--------------------------------------+ squashfs offset
 *   | squashfs image of the AppDir         |  starts with the magic "hsqs"
 *   +--------------------------------------+ end of file
 *
 *   - The squashfs offset is where the ELF file ends as its own header
 *     describes it: the end of the section header table
 *     (e_shoff + e_shnum * e_shentsize), which the link editor writes last.
 *     This runtime takes the largest of that, the end of the program header
 *     table and the end of every section that occupies file space, so a
 *     runtime whose tables were laid out differently still works.
 *     `--appimage-offset` prints it; `unsquashfs -o OFFSET` reads the image.
 *   - Optional ELF sections of the format: ".upd_info" (1024 bytes, an
 *     update-information text for delta updaters), ".sha256_sig" and
 *     ".sig_key" (an embedded signature and its key). This runtime carries
 *     none: TELVAR updates through its signed release manifest.
 *   - The AppDir at the image's root holds "AppRun" (the executable the
 *     runtime starts), the desktop entry "com.telvar.app.desktop" and its
 *     icon "com.telvar.app.png" (with ".DirIcon" pointing to it), and the
 *     program under "usr/" as an installation under the prefix /usr would
 *     lay it out.
 *
 * What the runtime does:
 *
 *   1. Finds its own file (/proc/self/exe), checks the ELF header and the
 *      magic, and computes the squashfs offset.
 *   2. `--appimage-extract` unpacks the image into ./squashfs-root (which
 *      must not exist yet) and ends; `--appimage-offset` prints the offset;
 *      `--appimage-help` prints the options. Every other argument goes to
 *      the program.
 *   3. Mounts the image read-only through FUSE (libsquashfuse's low-level
 *      server on libfuse3) on a new directory $TMPDIR/.mount_telvarXXXXXX.
 *      A forked helper serves the mount; the runtime process itself then
 *      executes AppRun, so the program keeps the runtime's process id and
 *      receives its signals directly. The helper asks the kernel for a
 *      signal when its parent (now the program) dies, then unmounts and
 *      removes the directory.
 *   4. Where FUSE is not available (no /dev/fuse, no permission to mount,
 *      no fusermount3), or when APPIMAGE_EXTRACT_AND_RUN=1 or the option
 *      `--appimage-extract-and-run` asks for it, it extracts the image into
 *      a private directory made by mkdtemp (mode 0700) instead and runs
 *      AppRun from there; a helper removes the directory once the program
 *      has exited.
 *   5. AppRun runs with APPIMAGE (the AppImage's absolute path), APPDIR (the
 *      mounted or extracted AppDir), ARGV0 (argv[0] as the runtime got it)
 *      and OWD (the working directory at start) in its environment.
 *
 * Extraction refuses entries whose path is absolute or has an empty, "."
 * or ".." component, never writes through an existing file or link (every
 * entry is created new), and strips set-user-id and set-group-id bits.
 */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* libsquashfuse's configuration header defines its own POSIX level; ours
 * (from _GNU_SOURCE) is already in force. */
#undef _POSIX_C_SOURCE
#include <squashfuse.h>
#include <ll.h>

#define MOUNT_PREFIX ".mount_telvar"
#define EXTRACT_PREFIX ".telvar-appimage-"

static const char *self_name = "TELVAR.AppImage";

static void fail_message(const char *what, const char *detail) {
    fprintf(stderr, "%s: %s%s%s\n", self_name, what, detail ? ": " : "", detail ? detail : "");
}

/* ---- ELF: where the image starts -------------------------------------- */

static int read_exact(int fd, void *buf, size_t size, off_t at) {
    char *p = buf;
    while (size > 0) {
        ssize_t n = pread(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        p += n;
        size -= (size_t)n;
        at += n;
    }
    return 0;
}

static void take_max(unsigned long long *end, unsigned long long offset, unsigned long long size) {
    if (offset + size >= offset && offset + size > *end) *end = offset + size;
}

/* Returns the squashfs offset, or 0 with a message when the file is not a
 * type-2 AppImage of this machine's ELF class. */
static unsigned long long squashfs_offset(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail_message("cannot open the AppImage", strerror(errno));
        return 0;
    }
    struct stat st;
    Elf64_Ehdr eh;
    unsigned long long end = 0;
    const char *problem = NULL;
    if (fstat(fd, &st) != 0 || read_exact(fd, &eh, sizeof eh, 0) != 0) {
        problem = "cannot read the ELF header";
    } else if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
        problem = "not a 64-bit ELF file";
    } else if (eh.e_ident[8] != 'A' || eh.e_ident[9] != 'I' || eh.e_ident[10] != 2) {
        problem = "no AppImage type-2 magic at offset 8";
    } else if (eh.e_shentsize != 0 && eh.e_shentsize != sizeof(Elf64_Shdr)) {
        problem = "unexpected section header size";
    } else {
        take_max(&end, eh.e_shoff, (unsigned long long)eh.e_shnum * eh.e_shentsize);
        take_max(&end, eh.e_phoff, (unsigned long long)eh.e_phnum * eh.e_phentsize);
        for (unsigned i = 0; i < eh.e_shnum && !problem; ++i) {
            Elf64_Shdr sh;
            if (read_exact(fd, &sh, sizeof sh, (off_t)(eh.e_shoff + (unsigned long long)i * sizeof sh)) != 0)
                problem = "cannot read a section header";
            else if (sh.sh_type != SHT_NOBITS)
                take_max(&end, sh.sh_offset, sh.sh_size);
        }
    }
    /* The superblock: the magic first, the image's length at byte 40. */
    unsigned char sb[48];
    if (!problem && (end == 0 || end + sizeof sb > (unsigned long long)st.st_size ||
                     read_exact(fd, sb, sizeof sb, (off_t)end) != 0 || memcmp(sb, "hsqs", 4) != 0))
        problem = "no squashfs image after the runtime";
    if (!problem) {
        unsigned long long used = 0;
        for (int i = 7; i >= 0; --i) used = (used << 8) | sb[40 + i];
        if (used > (unsigned long long)st.st_size - end) problem = "the squashfs image is truncated";
    }
    close(fd);
    if (problem) {
        fail_message(problem, path);
        return 0;
    }
    return end;
}

/* ---- Extraction --------------------------------------------------------- */

static int safe_relative_path(const char *path) {
    if (path[0] == '\0' || path[0] == '/') return 0;
    const char *p = path;
    while (*p) {
        const char *slash = strchr(p, '/');
        size_t len = slash ? (size_t)(slash - p) : strlen(p);
        if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return 0;
        p += len;
        if (*p == '/') ++p;
        else break;
        if (*p == '\0') return 0; /* trailing slash */
    }
    return 1;
}

static int extract_file(sqfs *fs, sqfs_inode *inode, const char *target, mode_t mode) {
    int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) return -1;
    static char buf[128 * 1024];
    sqfs_off_t at = 0;
    const sqfs_off_t total = (sqfs_off_t)inode->xtra.reg.file_size;
    int result = 0;
    while (at < total) {
        sqfs_off_t size = total - at < (sqfs_off_t)sizeof buf ? total - at : (sqfs_off_t)sizeof buf;
        if (sqfs_read_range(fs, inode, at, &size, buf) != SQFS_OK || size <= 0) {
            errno = EIO;
            result = -1;
            break;
        }
        for (sqfs_off_t done = 0; done < size;) {
            ssize_t n = write(out, buf + done, (size_t)(size - done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = -1;
                break;
            }
            done += n;
        }
        if (result != 0) break;
        at += size;
    }
    if (close(out) != 0 && result == 0) result = -1;
    return result;
}

/* Unpacks the image of `appimage` at `offset` into the existing, empty
 * directory `dest`. Returns 0, or -1 after a message. */
static int extract_image(const char *appimage, unsigned long long offset, const char *dest) {
    sqfs fs;
    if (sqfs_open_image(&fs, appimage, (size_t)offset) != SQFS_OK) {
        fail_message("cannot read the squashfs image", appimage);
        return -1;
    }
    sqfs_traverse trv;
    if (sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK) {
        fail_message("cannot read the image's root directory", NULL);
        sqfs_destroy(&fs);
        return -1;
    }
    int result = 0;
    sqfs_err err = SQFS_OK;
    /* Directories get their final mode once their contents are in place, so
     * a read-only directory can still be filled. */
    struct pending_dir {
        char *path;
        mode_t mode;
    } *dirs = NULL;
    size_t ndirs = 0, capdirs = 0;
    while (result == 0 && sqfs_traverse_next(&trv, &err)) {
        if (trv.dir_end) continue;
        if (!safe_relative_path(trv.path)) {
            fail_message("refusing an entry with an unsafe path", trv.path);
            result = -1;
            break;
        }
        sqfs_inode inode;
        if (sqfs_inode_get(&fs, &inode, trv.entry.inode) != SQFS_OK) {
            fail_message("cannot read an entry", trv.path);
            result = -1;
            break;
        }
        char target[PATH_MAX];
        if (snprintf(target, sizeof target, "%s/%s", dest, trv.path) >= (int)sizeof target) {
            fail_message("path too long", trv.path);
            result = -1;
            break;
        }
        const mode_t mode = inode.base.mode & 0777;
        switch (inode.base.inode_type) {
            case SQUASHFS_DIR_TYPE:
            case SQUASHFS_LDIR_TYPE:
                if (mkdir(target, 0700) != 0) {
                    result = -1;
                    break;
                }
                if (ndirs == capdirs) {
                    capdirs = capdirs ? capdirs * 2 : 64;
                    struct pending_dir *grown = realloc(dirs, capdirs * sizeof *dirs);
                    if (!grown) {
                        result = -1;
                        break;
                    }
                    dirs = grown;
                }
                dirs[ndirs].path = strdup(target);
                dirs[ndirs].mode = mode | 0700;
                if (!dirs[ndirs].path) result = -1;
                else ++ndirs;
                break;
            case SQUASHFS_REG_TYPE:
            case SQUASHFS_LREG_TYPE:
                if (extract_file(&fs, &inode, target, mode) != 0) result = -1;
                break;
            case SQUASHFS_SYMLINK_TYPE:
            case SQUASHFS_LSYMLINK_TYPE: {
                char link[PATH_MAX];
                size_t size = 0;
                if (sqfs_readlink(&fs, &inode, NULL, &size) != SQFS_OK || size >= sizeof link) {
                    result = -1;
                    break;
                }
                size = sizeof link;
                if (sqfs_readlink(&fs, &inode, link, &size) != SQFS_OK || symlink(link, target) != 0) result = -1;
                break;
            }
            default:
                break; /* devices, fifos and sockets have no place in an AppDir */
        }
        if (result != 0) fail_message("cannot extract", trv.path);
    }
    if (result == 0 && err != SQFS_OK) {
        fail_message("cannot read the image's directory tree", NULL);
        result = -1;
    }
    for (size_t i = ndirs; i-- > 0;) {
        if (result == 0 && chmod(dirs[i].path, dirs[i].mode) != 0) result = -1;
        free(dirs[i].path);
    }
    free(dirs);
    sqfs_traverse_close(&trv);
    sqfs_destroy(&fs);
    return result;
}

static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *ftw) {
    (void)st;
    (void)ftw;
    if (type == FTW_DP) return rmdir(path) == 0 ? 0 : -1;
    return unlink(path) == 0 ? 0 : -1;
}

static void remove_tree(const char *path) {
    nftw(path, remove_entry, 32, FTW_DEPTH | FTW_PHYS);
}

static int make_writable(const char *path, const struct stat *st, int type, struct FTW *ftw) {
    (void)ftw;
    if (type == FTW_D) chmod(path, (st->st_mode & 0777) | 0700);
    return 0;
}

/* Directories of the image may be read-only; give the owner write access
 * first so their contents can go. */
static void remove_extracted(const char *path) {
    nftw(path, make_writable, 32, FTW_PHYS);
    remove_tree(path);
}

/* ---- Helpers that outlive the exec ------------------------------------- */

static volatile sig_atomic_t parent_gone = 0;
static pid_t original_parent = 0;
static struct fuse_session *served_session = NULL;

static void on_parent_death(int sig) {
    (void)sig;
    /* Only the parent's death counts; a stray SIGTERM is ignored. */
    if (getppid() != original_parent) {
        parent_gone = 1;
        if (served_session) fuse_session_exit(served_session);
    }
}

/* In a freshly forked helper: be told by SIGTERM when the parent (the
 * program, after the exec) ends. Returns 0, or -1 when it is gone already. */
static int watch_parent(pid_t parent) {
    original_parent = parent;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_parent_death;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: the FUSE read must see EINTR */
    sigaction(SIGTERM, &sa, NULL);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return -1;
    /* Pin no directory (failing that, it only keeps its own in use), and
     * keep the terminal's pipes free of this helper. */
    if (chdir("/") != 0) errno = 0;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

static void run_cleaner(const char *dir, pid_t parent) {
    /* SIGTERM stays blocked except inside sigsuspend, so a signal between
     * the test and the wait is not lost. */
    sigset_t term, waiting;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &waiting);
    sigdelset(&waiting, SIGTERM);
    if (watch_parent(parent) == 0)
        while (!parent_gone) sigsuspend(&waiting);
    remove_extracted(dir);
    _exit(0);
}

/* The FUSE server. Writes one byte to `ready` once the mount is in place,
 * serves until the parent is gone, then unmounts. */
static void run_fuse_server(const char *appimage, unsigned long long offset, char *mountpoint, int ready,
                            pid_t parent) {
    if (watch_parent(parent) != 0) _exit(1);
    sqfs_ll *ll = sqfs_ll_open(appimage, (size_t)offset);
    if (!ll) _exit(1);
    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.getattr = sqfs_ll_op_getattr;
    ops.opendir = sqfs_ll_op_opendir;
    ops.releasedir = sqfs_ll_op_releasedir;
    ops.readdir = sqfs_ll_op_readdir;
    ops.lookup = sqfs_ll_op_lookup;
    ops.open = sqfs_ll_op_open;
    ops.create = sqfs_ll_op_create;
    ops.release = sqfs_ll_op_release;
    ops.read = sqfs_ll_op_read;
    ops.readlink = sqfs_ll_op_readlink;
    ops.listxattr = sqfs_ll_op_listxattr;
    ops.getxattr = sqfs_ll_op_getxattr;
    ops.forget = sqfs_ll_op_forget;
    ops.statfs = stfs_ll_op_statfs;
    char *argv[] = {"telvar-appimage", "-o", "ro,nodev,nosuid", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    sqfs_ll_chan ch;
    /* libfuse reports a failed mount on stderr; the runtime falls back to
     * extraction then, so the helper keeps quiet. */
    int saved_err = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) dup2(null, STDERR_FILENO);
    const sqfs_err mounted = sqfs_ll_mount(&ch, mountpoint, &args, &ops, sizeof ops, ll);
    if (saved_err >= 0) {
        dup2(saved_err, STDERR_FILENO);
        close(saved_err);
    }
    if (null >= 0) close(null);
    if (mounted != SQFS_OK) _exit(1);
    served_session = ch.session;
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) parent_gone = 1;
    close(ready);
    if (!parent_gone && getppid() == parent) fuse_session_loop(ch.session);
    sqfs_ll_unmount(&ch, mountpoint);
    rmdir(mountpoint);
    _exit(0);
}

/* Tries the FUSE mount. Returns 0 with the mount in place and served, or
 * -1 (the mount point removed again) when FUSE cannot be used here. */
static int mount_image(const char *appimage, unsigned long long offset, char *mountpoint) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) return -1;
    if (!mkdtemp(mountpoint)) return -1;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) {
        rmdir(mountpoint);
        return -1;
    }
    const pid_t parent = getpid();
    fflush(NULL);
    pid_t server = fork();
    if (server == 0) {
        close(pipefd[0]);
        run_fuse_server(appimage, offset, mountpoint, pipefd[1], parent);
    }
    close(pipefd[1]);
    char byte = 0;
    ssize_t n;
    do {
        n = read(pipefd[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    if (server > 0 && n == 1) return 0;
    if (server > 0) waitpid(server, NULL, 0);
    rmdir(mountpoint);
    return -1;
}

/* ---- Start ---------------------------------------------------------------- */

static const char *temp_dir(void) {
    const char *tmp = getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

static int exec_apprun(const char *appdir, const char *appimage, int argc, char **argv) {
    char apprun[PATH_MAX];
    if (snprintf(apprun, sizeof apprun, "%s/AppRun", appdir) >= (int)sizeof apprun) return 1;
    char owd[PATH_MAX];
    if (getcwd(owd, sizeof owd)) setenv("OWD", owd, 1);
    setenv("APPIMAGE", appimage, 1);
    setenv("APPDIR", appdir, 1);
    setenv("ARGV0", argv[0], 1);
    char **args = calloc((size_t)argc + 1, sizeof *args);
    if (!args) return 1;
    args[0] = apprun;
    for (int i = 1; i < argc; ++i) args[i] = argv[i];
    execv(apprun, args);
    fail_message("cannot start AppRun", strerror(errno));
    return 127;
}

static int extract_and_run(const char *appimage, unsigned long long offset, int argc, char **argv) {
    char dir[PATH_MAX];
    if (snprintf(dir, sizeof dir, "%s/" EXTRACT_PREFIX "XXXXXX", temp_dir()) >= (int)sizeof dir || !mkdtemp(dir)) {
        fail_message("cannot make a directory to extract into", strerror(errno));
        return 1;
    }
    if (extract_image(appimage, offset, dir) != 0) {
        remove_extracted(dir);
        return 1;
    }
    const pid_t parent = getpid();
    fflush(NULL);
    pid_t cleaner = fork();
    if (cleaner == 0) run_cleaner(dir, parent);
    if (cleaner < 0) {
        /* Without the helper nobody would remove the copy. */
        fail_message("cannot start the clean-up helper", strerror(errno));
        remove_extracted(dir);
        return 1;
    }
    return exec_apprun(dir, appimage, argc, argv);
}

static int extract_here(const char *appimage, unsigned long long offset) {
    const char *dest = "squashfs-root";
    if (mkdir(dest, 0755) != 0) {
        fail_message(errno == EEXIST ? "squashfs-root already exists; move it away first"
                                     : "cannot make squashfs-root",
                     errno == EEXIST ? NULL : strerror(errno));
        return 1;
    }
    if (extract_image(appimage, offset, dest) != 0) return 1;
    printf("squashfs-root\n");
    return 0;
}

static void usage(void) {
    printf("Options of the AppImage itself (all others go to the program):\n"
           "  --appimage-extract          unpack the contents into ./squashfs-root\n"
           "  --appimage-extract-and-run  run from a temporary copy instead of a FUSE mount\n"
           "  --appimage-offset           print where the squashfs image starts\n"
           "  --appimage-help             print this text\n"
           "APPIMAGE_EXTRACT_AND_RUN=1 has the same effect as --appimage-extract-and-run.\n");
}

int main(int argc, char **argv) {
    if (argc < 1) return 1;
    char *appimage = realpath("/proc/self/exe", NULL);
    if (!appimage) {
        fail_message("cannot find its own file", strerror(errno));
        return 1;
    }
    const char *slash = strrchr(appimage, '/');
    self_name = slash ? slash + 1 : appimage;
    const unsigned long long offset = squashfs_offset(appimage);
    if (offset == 0) return 1;

    int extract_run = 0;
    const char *env = getenv("APPIMAGE_EXTRACT_AND_RUN");
    if (env && strcmp(env, "1") == 0) extract_run = 1;
    if (argc >= 2 && strncmp(argv[1], "--appimage-", 11) == 0) {
        const char *opt = argv[1];
        if (strcmp(opt, "--appimage-offset") == 0) {
            printf("%llu\n", offset);
            return 0;
        }
        if (strcmp(opt, "--appimage-extract") == 0) return extract_here(appimage, offset);
        if (strcmp(opt, "--appimage-help") == 0) {
            usage();
            return 0;
        }
        if (strcmp(opt, "--appimage-extract-and-run") != 0) {
            fail_message("unknown option", opt);
            usage();
            return 2;
        }
        extract_run = 1;
        argv[1] = argv[0];
        ++argv;
        --argc;
    }

    if (!extract_run) {
        char mountpoint[PATH_MAX];
        if (snprintf(mountpoint, sizeof mountpoint, "%s/" MOUNT_PREFIX "XXXXXX", temp_dir()) < (int)sizeof mountpoint &&
            mount_image(appimage, offset, mountpoint) == 0)
            return exec_apprun(mountpoint, appimage, argc, argv);
    }
    return extract_and_run(appimage, offset, argc, argv);
}
