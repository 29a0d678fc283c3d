// SPDX-License-Identifier: MPL-2.0
#include "client/core/app.h"

#include "client/core/power-watch.h"

#include "client/task.h"
#include "log.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace
{
const char kComponent[] = "client_debug";
}

// kill_request is built once with action "stop"; kill() queues its address, so it must live as
// long as the object.
AerolithApp::AerolithApp()
    : app_running(0), task_count(0), thread_alive(false), m_linked(false), m_stop_requested(false),
      m_control_port(0)
{
    kill_request["action"] = "stop";
}

AerolithApp::~AerolithApp()
{
    kill();
}

int AerolithApp::run()
{
    // A second run is refused while the loop still runs or while an ended thread has not been
    // joined by kill().
    if (app_running.load() != 0 || msg_thread.joinable()) {
        return -1;
    }
    // The loop runs only while app_running is nonzero, so it is set before the thread can look at
    // it.
    app_running = 1;
    {
        std::lock_guard<std::mutex> guard(msg_lock);
        // Set before the thread exists, so a send_message right after run() is queued rather than
        // refused.
        thread_alive = true;
    }
    try {
        msg_thread = std::thread(&AerolithApp::run_thread, this);
    } catch (const std::system_error &e) {
        int code = e.code().value();
        Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] app.cpp(%d): pthread_create: %s (%d)\n",
                       __LINE__, std::strerror(code), code);
        std::lock_guard<std::mutex> guard(msg_lock);
        thread_alive = false;
        app_running = 0;
        return -1;
    }
    return 0;
}

void AerolithApp::kill()
{
    if (!msg_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(msg_lock);
        // Once finish_pending has cleared thread_alive, nobody would read the queue again, so
        // kill() only joins.
        if (thread_alive) {
            msg_queue.push_back(msg_t{&kill_request, nullptr, nullptr, nullptr, nullptr});
        }
    }
    msg_cond.notify_one();
    msg_thread.join();
}

int AerolithApp::send_message(const PObject &request, PObject &response)
{
    // The reply's mutex, condition and state live on this stack; the message thread uses them only
    // until it sets the state, and this call does not return before that.
    std::mutex mutex;
    std::condition_variable cond;
    MsgState state = MSG_PENDING;
    // Held before queuing, so the message thread blocks on this mutex until cond.wait has released
    // it.
    std::unique_lock<std::mutex> reply_guard(mutex);
    {
        std::lock_guard<std::mutex> guard(msg_lock);
        if (!thread_alive) {
            return -1;
        }
        msg_queue.push_back(msg_t{&request, &response, &mutex, &cond, &state});
    }
    msg_cond.notify_one();
    // The state guards against spurious wake-ups: the reply is complete only once the
    // message thread has set it.
    cond.wait(reply_guard, [&state] { return state != MSG_PENDING; });
    // MSG_DROPPED means finish_pending released the request unhandled.
    return state == MSG_HANDLED ? 0 : -1;
}

int AerolithApp::send_message(const PObject &request)
{
    // The reply is built and then thrown away; only the result code reaches the caller.
    PObject unused;
    return send_message(request, unused);
}

void AerolithApp::run_thread()
{
    do_main_loop();
}

void AerolithApp::do_main_loop()
{
    Logger::LogMsg(Logger::L_INFO, kComponent,
                   "[INFO] app.cpp(%d): main thread starts receiving messages\n", __LINE__);
    // The flag is checked only between messages, so a message that clears it ends the loop after
    // its own handling.
    while (app_running.load() != 0) {
        msg_t entry;
        {
            std::unique_lock<std::mutex> guard(msg_lock);
            while (msg_queue.empty()) {
                Logger::LogMsg(Logger::L_DEBUG, kComponent,
                               "[DEBUG] app.cpp(%d): waiting for instructions\n", __LINE__);
                msg_cond.wait(guard);
            }
            entry = msg_queue.front();
            msg_queue.pop_front();
        }
        PObject scratch;
        // A message without a reply slot, such as kill_request, gets a scratch object so the
        // handler always has somewhere to write.
        PObject &result = entry.result != nullptr ? *entry.result : scratch;
        handle_control(*entry.msg, result);
        // Only senders waiting on their own condition are answered; the "ack" member is written
        // after the handler, replacing any it set.
        if (entry.result != nullptr && entry.mutex != nullptr && entry.cond != nullptr) {
            (*entry.result)["ack"] = "ok";
            std::lock_guard<std::mutex> guard(*entry.mutex);
            *entry.state = MSG_HANDLED;
            entry.cond->notify_one();
        }
    }
    finish_pending();
    Logger::LogMsg(Logger::L_INFO, kComponent, "[INFO] app.cpp(%d): main thread down\n", __LINE__);
}

// After a stop nobody takes messages any more: refuse new ones and release every sender
// still waiting, so that no thread blocks for good on a reply that will never come.
void AerolithApp::finish_pending()
{
    std::deque<msg_t> left;
    {
        std::lock_guard<std::mutex> guard(msg_lock);
        // Cleared under the same lock as the swap, so nothing can be queued after it and every
        // later send_message returns -1.
        thread_alive = false;
        left.swap(msg_queue);
    }
    for (msg_t &entry : left) {
        // Entries without reply objects, such as kill_request, have no sender to wake and are
        // dropped.
        if (entry.mutex != nullptr && entry.cond != nullptr && entry.state != nullptr) {
            std::lock_guard<std::mutex> guard(*entry.mutex);
            *entry.state = MSG_DROPPED;
            entry.cond->notify_one();
        }
    }
}

void AerolithApp::request_stop()
{
    // Only a flag: readers poll it through stop_requested.
    m_stop_requested.store(true);
}
