// SPDX-License-Identifier: GPL-3.0-or-later
// The console side of the bench: a memory ui, and the download thread as xybox-cli has it.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench_runner.h"
#include "platform/memory_ui.h"

namespace bench {

struct Runner::Impl {
    xybox::ui::MemoryUi ui{bench_forms()};
};

Runner::Runner(int, char**, bool qt) : impl_(std::make_unique<Impl>()) {
    if (qt) {
        std::fprintf(stderr, "this build has no Qt front end: run install_bench_qt --qt\n");
        std::exit(2);
    }
    xybox::ui::install(&impl_->ui);
}

Runner::~Runner() {
    xybox::ui::install(nullptr);
}

void Runner::activate() {
    xybox::ui::install(&impl_->ui);
}

void Runner::run_worker(const std::function<void()>& step) {
    std::thread(step).join();
}

void Runner::run_gui(const std::function<void()>& step) {
    step();
}

}  // namespace bench
