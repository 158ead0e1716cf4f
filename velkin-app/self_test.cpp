/*
 * Exercises the running application from two detached threads. The self test optionally renders a
 * page into a local receiver, then runs the scripted checks in the main window's page, prints a
 * line for each result and ends the process unless told to keep it. The debug channel polls a
 * folder for commands and writes back window state, the badge or the value of a script. Both wait
 * on the UI thread for window data and on the page for scripts, so neither may run on the UI
 * thread itself.
 */
#include "velkin-app/self_test.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/encoding.h"
#include "platform/http/server.h"
#include "platform/json_read.h"
#include "platform/log.h"
#include "velkin-app/core/debug_files.h"
#include "velkin-app/core/engine_process.h"
#include "velkin-app/core/page_scripts.h"
#include "velkin-app/core/shell_text.h"
#include "velkin-app/renderer.h"
#include "velkin-app/shell_app.h"

namespace velkin::shell {

namespace {

// The text and its newline go out in one write, so output from other threads does not land between
// them. The flush matters because selfTest ends with _Exit, which need not write out buffered
// output.
void printLine(const std::string& line) {
    std::string out = line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// The pointer belongs to the UI thread, so it is read there; it is null until the main view
// exists.
WebKitWebView* mainView() {
    WebKitWebView* view = nullptr;
    onUiThreadWait([&] { view = shell().mainView; });
    return view;
}

void runCheck(WebKitWebView* view, const SelfTestCheck& check) {
    // the wrapper answers a promise, which is no value the kit hands back: the check is read from
    // window.__t instead
    auto started = evaluateWait(view, checkWrapper(check.script) + ";undefined", ScriptForm::expression,
                                std::chrono::milliseconds(0));
    if (!started) {
        printLine(evalFailedLine(check.label, started.error().message()));
        return;
    }
    // Forty polls 100 ms apart give a check about four seconds, plus the time the evaluations
    // take.
    for (int poll = 0; poll < 40; ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto value = evaluateWait(view, "window.__t", ScriptForm::expression, std::chrono::milliseconds(0));
        // A failed evaluation or one without a value counts as "not yet", and polling goes on.
        if (!value || !value->json) continue;
        // window.__t holds a JSON text; its value is printed as it is
        std::string text = *value->json;
        // Removes one layer of JSON: a window.__t holding the text {"a":1} arrives as a quoted,
        // escaped string and is printed as {"a":1}.
        if (auto parsed = parseJson(text); parsed && parsed->is_string()) text = std::string(parsed->get_string());
        // After printing, window.__t is cleared so that the next check cannot pick up this answer.
        printLine(valueLine(check.label, text));
        (void)evaluateWait(view, "window.__t = undefined", ScriptForm::expression, std::chrono::milliseconds(0));
        return;
    }
    printLine(noAnswerLine(check.label));
}

// The render check: a second renderer posts to a receiver on a free loopback port.
void renderCheck(const std::string& address) {
    // Shared with the request handler, which may still run when this function has stopped waiting.
    auto result = std::make_shared<std::promise<std::map<std::string, std::string>>>();
    auto future = result->get_future();
    auto taken = std::make_shared<std::atomic<bool>>(false);
    auto receiver = HttpServer::listen("127.0.0.1:0");
    if (!receiver) {
        printLine(noAnswerLine("page render"));
        return;
    }
    auto started = (*receiver)->start([result, taken](HttpRequest& request) {
        auto body = request.readAllBody();
        std::map<std::string, std::string> fields;
        if (body) {
            if (auto value = parseJson(*body); value && value->is_object())
                for (const auto& member : value->get_object())
                    if (member.value().is_string()) fields[std::string(member.key())] = std::string(member.value().get_string());
        }
        // A promise can be set once and a second set_value would throw, so only the first request
        // delivers its fields. An unreadable body delivers an empty map and still ends the wait.
        if (!taken->exchange(true)) result->set_value(std::move(fields));
        return HttpResponse::json(200, "{}");
    });
    if (!started) {
        printLine(noAnswerLine("page render"));
        return;
    }
    // The detached thread holds the renderer too, so it outlives this function when the wait below
    // runs out first. The address is taken from the receiver because the system picks the port.
    auto selfRenderer = std::make_shared<PageRenderer>(
        [access = EngineAccess{"http://" + (*receiver)->address(), ""}] { return access; });
    std::thread([selfRenderer, address] { selfRenderer->render("selftest", address); }).detach();
    // A render that fails to load or extract posts nothing, so it also shows up here as no answer
    // after 40 seconds.
    if (future.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
        printLine(noAnswerLine("page render"));
        (*receiver)->stop();
        return;
    }
    auto fields = future.get();
    // A missing field is inserted as an empty text. The reference stays valid while title and
    // description are looked up, since inserting into a map does not move its entries.
    const std::string& image = fields["image"];
    if (const char* shot = std::getenv("VELKIN_APP_SELFTEST_SHOT"); shot && *shot) {
        if (auto bytes = base64Decode(image)) {
            std::ofstream(shot, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                        static_cast<std::streamsize>(bytes->size()));
            ::chmod(shot, 0644);
        }
    }
    // The size is that of the base64 text, not of the PNG: 3000 bytes of picture count as 4000.
    printLine(renderLine(fields["title"], fields["description"], image.size()));
    (*receiver)->stop();
}

void selfTest() {
    std::this_thread::sleep_for(std::chrono::seconds(4));
    if (const char* address = std::getenv("VELKIN_APP_SELFTEST_RENDER"); address && *address) renderCheck(address);
    WebKitWebView* view = mainView();
    for (const auto& check : selfTestChecks()) runCheck(view, check);
    printLine("self test done");
    const char* mode = std::getenv("VELKIN_APP_SELFTEST");
    // With "keep" the process stays up after the checks, so the debug channel can still be used.
    if (mode && std::string_view(mode) == "keep") return;
    // Stopped by hand, because _Exit runs no destructors or exit handlers.
    if (shell().server) shell().server->stop();
    std::_Exit(0);
}

// The three flags are read in one UI task and so describe the same moment. Without a main window
// they are all false.
std::string windowState() {
    std::string answer;
    onUiThreadWait([&] {
        auto* window = shell().mainWindow;
        bool visible = window && gtk_widget_get_visible(window);
        bool focused = window && gtk_window_is_active(GTK_WINDOW(window));
        bool maximized = window && gtk_window_is_maximized(GTK_WINDOW(window));
        answer = fmt::format("visible={} focused={} maximized={}", visible, focused, maximized);
    });
    return answer;
}

// Three "native:" commands are answered from the shell's own state; any other text is evaluated as
// a script in the main page. A failure comes back with "ERR " in front, a script without a value
// as "<nil>".
std::string answerCommand(const std::string& command) {
    if (command == "native:win") return windowState();
    if (command == "native:dock") {
        std::lock_guard lock(shell().badgeMu);
        return "badge=" + shell().badge;
    }
    if (command == "native:hide") {
        // Waits for the UI thread, so "hidden" is answered after the window was hidden; the answer
        // is the same when there is no window.
        onUiThreadWait([] {
            if (auto* window = shell().mainWindow) gtk_widget_hide(window);
        });
        return "hidden";
    }
    auto value = evaluateWait(mainView(), command, ScriptForm::expression, std::chrono::milliseconds(0));
    if (!value) return "ERR " + value.error().message();
    if (!value->json) return "<nil>";
    auto parsed = parseJson(*value->json);
    return parsed ? printForm(*parsed) : *value->json;
}

}  // namespace

void startSelfTest() { std::thread(selfTest).detach(); }

void startDebugChannel() {
    // Without a usable folder just this channel stays off; the application goes on.
    auto folder = debugFolder();
    if (!folder) {
        logf("debug channel off: {}", folder.error().message());
        return;
    }
    std::thread([folder = *folder] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // At most one command is taken per 300 ms round, and the next is not looked for until
            // this one's answer is written.
            auto command = takeCommand(folder);
            if (!command) continue;
            (void)writeAnswer(folder, answerCommand(*command));
        }
    }).detach();
}

}  // namespace velkin::shell
