/* A minimal spawn loop in plain C, the reference for what running one
 * command costs on this machine: posix_spawn of `sh -c <command>` with three
 * pipes, one poll loop that feeds standard input and drains standard output
 * and standard error, then waitpid. No threads, no process group, no bounds,
 * no environment handling.
 *
 *   build/bench/spawn_loop [runs] [command]
 */
#define _GNU_SOURCE
#include "spawn_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Wall-clock timing of one command run over and over: spawn_loop_seconds_per_run reads a monotonic
   clock around a serial loop of one_run calls and divides by the count, so pipe setup, spawning,
   I/O and reaping are all in the figure. The first failed run ends the measurement. With
   SPAWN_LOOP_MAIN defined, main prints milliseconds per run and runs per second. */
extern char** environ;

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int one_run(const char* sh, const char* command, const char* input, size_t input_len) {
  int out[2], err[2], in[2];
  /* Close-on-exec keeps the parent's pipe ends out of the child; a shell still holding in[1] would
     never see end of input. */
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (pipe2(err, O_CLOEXEC) != 0) return -1;
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  /* Only the parent's ends are non-blocking, so a large write cannot stall while the child is
     itself stuck on a full output pipe. */
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  fcntl(in[1], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  char* argv[] = {(char*)"sh", (char*)"-c", (char*)command, NULL};
  pid_t pid;
  int rc = posix_spawn(&pid, sh, &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  /* The parent must drop its copies of the child's ends, or out[0] and err[0] would never reach
     end of file and the loop below would not finish. */
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return -1;
  }

  int in_fd = in[1], out_fd = out[0], err_fd = err[0];
  size_t fed = 0;
  if (input_len == 0) {
    close(in_fd);
    in_fd = -1;
  }
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    struct pollfd p[3];
    /* Closed pipes are left out, so indexes shift: with standard output closed, ierr is 0, iin is
       1 and iout stays -1. */
    int n = 0, iout = -1, ierr = -1, iin = -1;
    if (out_fd >= 0) { iout = n; p[n].fd = out_fd; p[n].events = POLLIN; n++; }
    if (err_fd >= 0) { ierr = n; p[n].fd = err_fd; p[n].events = POLLIN; n++; }
    if (in_fd >= 0) { iin = n; p[n].fd = in_fd; p[n].events = POLLOUT; n++; }
    if (poll(p, (nfds_t)n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    /* Any event counts, as a hangup can arrive without POLLIN; read then returns 0 and the pipe is
       closed. */
    if (iout >= 0 && p[iout].revents) {
      ssize_t r = read(out_fd, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) { close(out_fd); out_fd = -1; }
    }
    if (ierr >= 0 && p[ierr].revents) {
      ssize_t r = read(err_fd, buf, sizeof buf);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) { close(err_fd); err_fd = -1; }
    }
    if (iin >= 0 && p[iin].revents) {
      ssize_t w = write(in_fd, input + fed, input_len - fed);
      if (w > 0) fed += (size_t)w;
      /* Closing after the last byte gives the child its end of input. A failed write, such as
         EPIPE, also closes the pipe but leaves the outputs draining. */
      if (fed == input_len || (w < 0 && errno != EAGAIN && errno != EINTR)) { close(in_fd); in_fd = -1; }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

/* Needs runs above 0, since the total is divided by it; main rejects other values. */
double spawn_loop_seconds_per_run(const char* sh, const char* command, const char* input, size_t input_len,
                                  int runs) {
  /* A gone reader must make the write fail, not end the loop. */
  signal(SIGPIPE, SIG_IGN);
  double start = now_seconds();
  for (int i = 0; i < runs; i++) {
    if (one_run(sh, command, input, input_len) != 0) {
      fprintf(stderr, "spawn_loop: run %d of `%s` failed\n", i, command);
      return -1;
    }
  }
  return (now_seconds() - start) / runs;
}

#ifdef SPAWN_LOOP_MAIN
int main(int argc, char** argv) {
  int runs = argc > 1 ? atoi(argv[1]) : 1000;
  const char* command = argc > 2 ? argv[2] : "cat >/dev/null; echo '{\"data\":{\"ok\":true}}'";
  const char* input = "{\"i\": 1}";
  if (runs <= 0) {
    fprintf(stderr, "usage: spawn_loop [runs] [command]\n");
    return 2;
  }
  double s = spawn_loop_seconds_per_run("/bin/sh", command, input, strlen(input), runs);
  if (s < 0) return 1;
  printf("spawn_loop: %d runs of sh -c '%s': %.3f ms/run, %.1f runs/s\n", runs, command, s * 1e3, 1.0 / s);
  return 0;
}
#endif
