// A progress bar on stderr for long copies, shown only on a terminal.
#include <cstdio>

#include "tools/host.h"
#include "tools/tool.h"

namespace tool {

namespace {

constexpr int BAR_WIDTH = 30;

void draw(const Progress& p, int percent) {
    int filled = percent * BAR_WIDTH / 100;
    char bar[BAR_WIDTH + 1];
    for (int i = 0; i < BAR_WIDTH; i++) bar[i] = i < filled ? '#' : '.';
    bar[BAR_WIDTH] = 0;
    fprintf(stderr, "\r[%s] %3d%% %s", bar, percent, p.label.c_str());
    fflush(stderr);
}

}  // namespace

void progress_start(Progress& p, const std::string& label, uint64_t total) {
    p.total = total;
    p.done = 0;
    p.last_shown = -1;
    p.label = label;
    p.active = total > PROGRESS_THRESHOLD && host_stderr_is_terminal();
    if (p.active) {
        draw(p, 0);
        p.last_shown = 0;
    }
}

void progress_add(Progress& p, uint64_t bytes) {
    p.done += bytes;
    if (!p.active) return;
    int percent = p.total ? (int)(p.done * 100 / p.total) : 100;
    if (percent > 100) percent = 100;
    if (percent != p.last_shown) {
        draw(p, percent);
        p.last_shown = percent;
    }
}

void progress_end(Progress& p) {
    if (!p.active) return;
    // Clear the line so that a following message starts clean.
    fprintf(stderr, "\r%*s\r", BAR_WIDTH + 8 + (int)p.label.size(), "");
    fflush(stderr);
    p.active = false;
}

}  // namespace tool
