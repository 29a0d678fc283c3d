// SPDX-License-Identifier: MPL-2.0
#include "client/core/app.h"
#include "client/core/ui-ipc-batch.h"

#include "black-list-v2.h"
#include "channel.h"
#include "client/core/availability-gate.h"
#include "client/core/connection.h"
#include "client/core/filter-db.h"
#include "client/core/folder-watch.h"
#include "client/core/health-board.h"
#include "client/core/progress-cache.h"
#include "client/core/progress-syncer.h"
#include "client/core/recycle-cleaner.h"
#include "client/core/registry.h"
#include "client/core/removal-guard.h"
#include "client/core/settings.h"
#include "client/core/syncer.h"
#include "client/event-manager.h"
#include "client/linux/detector-linux.h"
#include "client/task.h"
#include "fstat-db.h"
#include "log.h"
#include "transfer-limits.h"

#include <chrono>
#include <list>
#include <memory>
#include <new>
#include <utility>

namespace
{

// The tag under which every message in this file is logged.
const char kComponent[] = "client_debug";

// Writes each path and count that linking depends on to the debug log, so a failed link can be
// checked against the settings that were actually in use.
void logSettings(Settings &settings)
{
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): ======= Settings =======\n",
                   __LINE__);
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): pid_file_path: %s\n",
                   __LINE__, settings.getPidFilePath().c_str_utf8());
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): log_file_path: %s\n",
                   __LINE__, settings.getLogFilePath().c_str_utf8());
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): log_level_file_path: %s\n",
                   __LINE__, settings.getLogLevelFilePath().c_str_utf8());
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): worker_count: %u\n", __LINE__,
                   settings.getWorkerCount());
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): socket_path: %s\n", __LINE__,
                   settings.getSocketPath().c_str_utf8());
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): is_foreground: %s\n",
                   __LINE__, settings.isForeground() ? "true" : "false");
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): fstat_db_path: %s\n",
                   __LINE__, settings.getFStatDbPath().c_str_utf8());
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): filter_db_path: %s\n",
                   __LINE__, settings.getFilterDbPath().c_str_utf8());
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): cert_path: %s\n", __LINE__,
                   settings.getCertPath().c_str_utf8());
}

// The task kinds that exist so far; a slot stays empty until its kind is built.
std::unique_ptr<Task> createTask(size_t slot)
{
    // Each named slot gets its fixed task kind, and every other slot number falls through to a
    // Worker. For example, with a worker count of 3, init_tasks asks for TASK_FIRST_WORKER + 3
    // slots, and the last three become Workers.
    switch (slot) {
    case AerolithApp::TASK_DETECTOR:
        return std::unique_ptr<Task>(new Detector());
    case AerolithApp::TASK_RECYCLE_CLEANER:
        return std::unique_ptr<Task>(new RecycleCleaner());
    case AerolithApp::TASK_SYNCER:
        return std::unique_ptr<Task>(new Syncer());
    case AerolithApp::TASK_PROGRESS_SYNCER:
        return std::unique_ptr<Task>(new ProgressSyncer());
    default: // workers
        return std::unique_ptr<Task>(new Worker());
    }
}

} // namespace

// The filter DB is opened first, so its failure returns before anything else is open. Any later
// failure closes what this call opened, so the next link can start from nothing.
int AerolithApp::init_env()
{
    Settings &settings = Settings::getInstance();
    logSettings(settings);
    Channel::SetVerifyCAPath(settings.getCertPath());
    RemovalGuard::getInstance().SetLimits(settings.getRemovalHoldLimits());

    ustring filter_db_path = settings.getFilterDbPath();
    if (FilterDB::getInstance().initialize(filter_db_path) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to init filter DB at [%s]\n", __LINE__,
                       filter_db_path.c_str_utf8());
        return -1;
    }
    // The file status table is emptied on every link, so statuses from an earlier link never carry
    // over.
    FileStatusDB::initialize(settings.getFStatDbPath());
    FileStatusDB::removeAllEntry();

    ustring system_filter = settings.getSystemFilterPath();
    if (BlackList2::getInstance().Load(system_filter) != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): Failed to load system filter from %s.\n", __LINE__,
                       system_filter.c_str_utf8());
        // Leave nothing open behind a failed link.
        FilterDB::getInstance().destroy();
        FileStatusDB::destroy();
        return -1;
    }
    return 0;
}

// Undoes init_env and clears the per-link singletons. do_link calls it when init_tasks fails, and
// do_unlink calls it only after every task has been stopped and joined.
void AerolithApp::destroy_env()
{
    FilterDB::getInstance().destroy();
    FileStatusDB::destroy();
    BlackList2::getInstance().Load(ustring()); // an empty path leaves the list without rules
    EventManager::getInstance().Clear();
    Registry::getInstance().Clear();
    ConnectionManager::getInstance().clear();
    TransferLimits::getInstance().ForgetConnection(0);
    ProgressCache::getInstance().clear();
}

// Builds the whole task table from scratch. Any earlier tasks are destroyed by clear() first. If
// an allocation fails, whatever was built so far is freed and task_count becomes 0, so start_all
// and workers() then find nothing to act on.
int AerolithApp::init_tasks()
{
    size_t count = TASK_FIRST_WORKER + Settings::getInstance().getWorkerCount();
    try {
        task.clear();
        task.reserve(count);
        for (size_t slot = 0; slot < count; ++slot) {
            task.push_back(createTask(slot));
        }
    } catch (const std::bad_alloc &) {
        task.clear();
        task_count = 0;
        return -1;
    }
    // task_count follows task.size(), and that count includes any empty slot.
    task_count = static_cast<uint32_t>(task.size());
    Logger::LogMsg(Logger::L_DEBUG, kComponent, "[DEBUG] app.cpp(%d): totally %lu tasks\n",
                   __LINE__, static_cast<unsigned long>(task_count));
    return 0;
}

// Growing the vector fills the new slots with empty pointers, which start_all, stop_all and
// workers() skip. The move assignment destroys any task that was already in the slot.
void AerolithApp::set_task(size_t slot, std::unique_ptr<Task> t)
{
    if (task.size() <= slot) {
        task.resize(slot + 1);
    }
    task[slot] = std::move(t);
    task_count = static_cast<uint32_t>(task.size());
}

void AerolithApp::destroy_tasks()
{
    task.clear();
    task_count = 0;
}

// Runs only the non-empty slots, in slot order.
void AerolithApp::start_all()
{
    for (auto &t : task) {
        if (t) {
            t->Run();
        }
    }
}

void AerolithApp::stop_all()
{
    // Every task is asked first, so that they wind down in parallel.
    for (auto &t : task) {
        if (t) {
            t->Stop();
        }
    }
    // Joining starts only after every task has been asked to stop.
    for (auto &t : task) {
        if (t) {
            t->Join();
        }
    }
}

// The order is environment, tasks, linked flag, recovery hook, task start, folder watcher, then
// transfer gate. Only the environment is undone on failure, because nothing after init_tasks can
// fail here.
int AerolithApp::do_link(const PObject &msg, PObject &response)
{
    // A user interface that reads several notifications from one connection says so when
    // it links; that holds until a link says otherwise ("notify_batch" false), and a link
    // that does not mention it (a tool's) leaves it as it is.
    if (msg.hasMember("notify_batch")) {
        // This is handled before the linked check, so a repeated link can still switch batching on
        // or off.
        NotificationBatcher::getInstance().SetEnabled(msg["notify_batch"].asBool());
    }
    if (m_linked) {
        // Linking again would start a second set of tasks over the running ones.
        Logger::LogMsg(Logger::L_NOTICE, kComponent,
                       "[NOTE] app.cpp(%d): daemon is already linked\n", __LINE__);
        return 0;
    }
    if (init_env() != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): failed to initialize environment\n", __LINE__);
        response["error"] = "Failed to initialize environment";
        return -1;
    }
    if (init_tasks() != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] app.cpp(%d): failed to initialize members\n", __LINE__);
        response["error"] = "Failed to initialize members";
        destroy_env();
        return -1;
    }
    // The flag is set before any task runs, so a link that arrives while tasks are starting is
    // refused.
    m_linked = true;
    // Events parked because the connection failed go as soon as it answers again.
    HealthBoard::getInstance().SetRecoveryHook([](uint64_t conn_id) {
        std::list<Registry::Entry> entries;
        Registry::getInstance().GetAll(entries);
        for (const Registry::Entry &entry : entries) {
            if (entry.conn_id == conn_id) {
                EventManager::getInstance().ReleaseParked(entry.sess_id, true);
            }
        }
    });
    start_all();
    // The detector task was built by init_tasks and has just been started.
    FolderGuardWatcher::getInstance().Start(detector());
    start_transfer_gate();
    return 0;
}

// Tears down in roughly the reverse order of do_link. Nothing checks m_linked, so an unlink while
// not linked still runs every step, and the result is always 0.
int AerolithApp::do_unlink()
{
    Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] app.cpp(%d): unlink daemon\n", __LINE__);
    FolderGuardWatcher::getInstance().Stop();
    // Before the workers go: the gate's hook reaches them.
    stop_transfer_gate();
    stop_all();
    destroy_tasks();
    destroy_env();
    // The hook is cleared only after the registry has been emptied by destroy_env.
    HealthBoard::getInstance().SetRecoveryHook(nullptr);
    HealthBoard::getInstance().Clear();
    AvailabilityGate::getInstance().Clear();
    m_linked = false;
    return 0;
}

// Returns raw pointers from TASK_FIRST_WORKER onward, skipping empty slots. These pointers stay
// valid only while the task table is not rebuilt or replaced.
std::vector<Worker *> AerolithApp::workers()
{
    std::vector<Worker *> list;
    for (size_t i = TASK_FIRST_WORKER; i < task.size(); ++i) {
        if (task[i]) {
            list.push_back(static_cast<Worker *>(task[i].get()));
        }
    }
    return list;
}

void AerolithApp::pause_worker()
{
    for (Worker *w : workers()) {
        w->Pause();
    }
}

void AerolithApp::resume_worker()
{
    for (Worker *w : workers()) {
        w->Resume();
    }
}

// On success the workers are left paused, and the caller has to resume them. On timeout they are
// resumed here and the response gets kWorkersBusyError.
bool AerolithApp::pause_and_interrupt(const Worker::AbortFilter &filter, PObject &response)
{
    pause_worker();
    if (interrupt_worker(filter)) {
        return true;
    }
    resume_worker();
    response["error"] = kWorkersBusyError;
    return false;
}

// Every worker gets the same filter and barrier. The wait lasts at most the configured number of
// seconds, and true means the barrier was reached within that time.
bool AerolithApp::interrupt_worker(const Worker::AbortFilter &filter)
{
    // Shared with the workers: one that leaves its event after the wait gave up still
    // signals a live barrier.
    std::shared_ptr<Worker::Barrier> barrier = std::make_shared<Worker::Barrier>();
    for (Worker *w : workers()) {
        w->SetAbort(filter, barrier);
    }
    uint32_t limit = Settings::getInstance().getWorkerInterruptTimeout();
    if (barrier->waitFor(std::chrono::seconds(limit))) {
        return true;
    }
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] app.cpp(%d): workers did not leave the interrupted work within %u "
                   "seconds\n",
                   __LINE__, limit);
    return false;
}

// The error text that pause_and_interrupt and reload_session put in a response when
// interrupt_worker times out.
const char *AerolithApp::kWorkersBusyError =
    "The workers did not stop in time; nothing was changed. Try again later.";
