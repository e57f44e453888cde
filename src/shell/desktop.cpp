#include "shell/desktop.hpp"

#include "common/hash.hpp"
#include "platform/app_server.hpp"
#include "shell/app_routes.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace kovira::shell {
namespace {

constexpr const char* kWindowLabel = "main";
constexpr const char* kWindowTitle = "KOVIRA - GST, Invoicing & Accounting";
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 800;
constexpr const char* kPlatformPath = "/platform.html";
// The context (settings, server start-up) is built off the main thread on a stack big enough
// for it; the default main-thread stack is not something to rely on.
constexpr size_t kContextStackBytes = 8388608;

// ---------------------------------------------------------------- addresses

struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case, IPv6 without brackets
    int port = -1;       // effective port for http(s), else as written (-1 = none)
    std::string path, query, fragment, userinfo;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::optional<Url> parseUrl(const std::string& text) {
    GError* err = nullptr;
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &err);
    if (!uri) {
        g_clear_error(&err);
        return std::nullopt;
    }
    auto str = [](const char* s) { return s ? std::string(s) : std::string(); };
    Url u;
    u.scheme = lower(str(g_uri_get_scheme(uri)));
    u.host = lower(str(g_uri_get_host(uri)));
    u.port = g_uri_get_port(uri);
    u.path = str(g_uri_get_path(uri));
    u.query = str(g_uri_get_query(uri));
    u.fragment = str(g_uri_get_fragment(uri));
    u.userinfo = str(g_uri_get_userinfo(uri));
    g_uri_unref(uri);
    if (u.port < 0 && u.scheme == "http") u.port = 80;
    if (u.port < 0 && u.scheme == "https") u.port = 443;
    return u;
}

bool isWeb(const Url& u) { return (u.scheme == "http" || u.scheme == "https") && !u.host.empty(); }

std::string originOf(const Url& u) { return u.scheme + "://" + u.host + ":" + std::to_string(u.port); }

bool isLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

struct ServerAddress {
    std::string startUrl;
    std::string error;
};

// --server: https anywhere, plain http only to this machine (nothing on the wire to read or alter).
// An address without a path opens the platform page.
ServerAddress checkServerAddress(const std::string& text) {
    auto u = parseUrl(text);
    if (!u || !isWeb(*u))
        return {"", "--server needs an absolute https address such as https://books.example.com, not \"" +
                        text + "\""};
    if (u->scheme == "http" && !isLoopbackHost(u->host))
        return {"", "--server must be an https address; plain http is accepted only for 127.0.0.1, "
                    "localhost and ::1, not \"" + text + "\""};
    if (!u->path.empty() && u->path != "/") return {text, ""};
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    GUri* rebuilt = g_uri_build(G_URI_FLAGS_ENCODED, g_uri_get_scheme(parsed), g_uri_get_userinfo(parsed),
                                g_uri_get_host(parsed), g_uri_get_port(parsed), kPlatformPath,
                                g_uri_get_query(parsed), g_uri_get_fragment(parsed));
    char* s = g_uri_to_string(rebuilt);
    std::string out = s;
    g_free(s);
    g_uri_unref(rebuilt);
    g_uri_unref(parsed);
    return {out, ""};
}

// Where a navigation the page asked for should go.
enum class Route { InApp, SystemBrowser, Refuse };

// Mail, phone and WhatsApp links always leave the app; other web addresses leave it when the user
// clicked them or they were asked to open in a new window and they are not the app's own origin.
// Only a short list of schemes is ever handed to the desktop: a page must not be able to launch
// files or arbitrary URL handlers on this machine.
Route routeFor(const std::string& target, const std::string& appOrigin, bool userInitiated, bool newWindow) {
    if (target.empty()) return Route::InApp;  // window.open() with no address: a blank print window
    auto u = parseUrl(target);
    if (!u) return newWindow ? Route::Refuse : Route::InApp;
    if (u->scheme == "mailto" || u->scheme == "tel") return Route::SystemBrowser;
    if (u->scheme == "http" || u->scheme == "https") {
        if (u->host == "wa.me" || u->host == "api.whatsapp.com") return Route::SystemBrowser;
        if (originOf(*u) == appOrigin) return Route::InApp;
        return (userInitiated || newWindow) ? Route::SystemBrowser : Route::InApp;
    }
    // Print windows start as about:blank; downloads and previews use blob: and data:.
    if (u->scheme == "about" || u->scheme == "blob" || u->scheme == "data") return Route::InApp;
    return Route::Refuse;
}

// ---------------------------------------------------------------- context

struct AppContext {
    std::string label = kWindowLabel;
    std::string title = kWindowTitle;
    int width = kWindowWidth;
    int height = kWindowHeight;
    fs::path dataDir;       // per-user folder: web storage and the in-process server's data
    std::string startUrl;   // first address the window loads
    std::string appOrigin;  // scheme://host:port the page belongs to
    std::unique_ptr<platform::AppServer> server;
};

struct ContextJob {
    const DesktopOptions* opts = nullptr;
    std::optional<std::string> serverStartUrl;
    std::unique_ptr<AppContext> result;
    std::string error;
};

fs::path defaultDataDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "kovira";
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".local" / "share" / "kovira";
    return fs::path(g_get_home_dir()) / ".local" / "share" / "kovira";
}

std::unique_ptr<AppContext> buildContext(const ContextJob& job) {
    const DesktopOptions& opts = *job.opts;
    if (opts.failContextForTest) throw std::runtime_error("context builder failed (fault injected for testing)");

    auto ctx = std::make_unique<AppContext>();
    ctx->dataDir = fs::absolute(opts.dataDir ? *opts.dataDir : defaultDataDir());
    // The folder holds the sign-in cookie and the local books: readable by this user only.
    if (fs::create_directories(ctx->dataDir))
        fs::permissions(ctx->dataDir, fs::perms::owner_all, fs::perm_options::replace);

    if (job.serverStartUrl) {
        ctx->startUrl = *job.serverStartUrl;
        ctx->appOrigin = originOf(*parseUrl(ctx->startUrl));
        return ctx;
    }

    // In-process server on loopback. Only the holder of this one-time secret (this window) can
    // trade it for a session, so another local program that finds the port gets none.
    std::string secret = randomHex(32);
    platform::ServerOptions so = appServerOptions();
    so.dataDir = ctx->dataDir / "server";
    so.listen = "127.0.0.1";
    so.port = 0;
    so.launchSecret = secret;
    so.cloudUrl = opts.cloudUrl;
    so.rememberSignIn = true;
    ctx->server = std::make_unique<platform::AppServer>(std::move(so));
    ctx->server->start();
    ctx->server->runInBackground();
    std::string base = ctx->server->baseUrl();
    auto baseUrl = parseUrl(base);
    if (!baseUrl || !isWeb(*baseUrl)) throw std::runtime_error("the application server reported no address");
    ctx->appOrigin = originOf(*baseUrl);
    ctx->startUrl = base + "/api/session/launch?secret=" + secret;
    return ctx;
}

void* contextThreadMain(void* arg) {
    pthread_setname_np(pthread_self(), "kovira-context");
    auto* job = static_cast<ContextJob*>(arg);
    try {
        job->result = buildContext(*job);
    } catch (const std::exception& e) {
        job->error = e.what();
    } catch (...) {
        job->error = "unknown failure";
    }
    return nullptr;
}

// ---------------------------------------------------------------- window

// What the signal handlers of every view (main and print windows) share.
struct Shell {
    std::string appOrigin;
};

void openInSystemBrowser(WebKitWebView* view, const char* uri) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GError* err = nullptr;
    if (!gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, uri, GDK_CURRENT_TIME, &err)) {
        std::cerr << "kovira desktop: could not open the link in the system browser: "
                  << (err ? err->message : "no handler") << '\n';
        g_clear_error(&err);
    }
}

bool isUserInitiated(WebKitNavigationAction* action) {
    WebKitNavigationType navType = webkit_navigation_action_get_navigation_type(action);
    return navType == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
           (navType == WEBKIT_NAVIGATION_TYPE_OTHER && webkit_navigation_action_is_user_gesture(action));
}

const char* requestUri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* shell = static_cast<Shell*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = requestUri(action);
    bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    switch (routeFor(uri, shell->appOrigin, isUserInitiated(action), newWindow)) {
        case Route::InApp:
            webkit_policy_decision_use(decision);
            return TRUE;
        case Route::SystemBrowser:
            openInSystemBrowser(view, uri);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case Route::Refuse:
            webkit_policy_decision_ignore(decision);
            return TRUE;
    }
    return FALSE;
}

void wireView(WebKitWebView* view, Shell* shell);

void onPopupTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (!GTK_IS_WINDOW(top)) return;
    const char* title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(top), title && *title ? title : "KOVIRA");
}

void onPopupReadyToShow(WebKitWebView* view, gpointer data) {
    GdkRectangle geometry{0, 0, 0, 0};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), geometry.width > 0 ? geometry.width : 900,
                                geometry.height > 0 ? geometry.height : 700);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    onPopupTitle(view, nullptr, data);
    g_signal_connect(view, "notify::title", G_CALLBACK(onPopupTitle), data);
    gtk_widget_show_all(win);
}

void onPopupClose(WebKitWebView* view, gpointer) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    gtk_widget_destroy(GTK_IS_WINDOW(top) ? top : GTK_WIDGET(view));
}

// window.open(): print windows and the like. The related view shares the page's web process,
// settings and storage, so the opener can write into it; window.print() there uses WebKit's own
// print dialog.
GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    // window.open("https://...") arrives here without a new-window policy decision first.
    auto* shell = static_cast<Shell*>(data);
    const char* uri = requestUri(action);
    switch (routeFor(uri, shell->appOrigin, isUserInitiated(action), true)) {
        case Route::InApp:
            break;
        case Route::SystemBrowser:
            openInSystemBrowser(view, uri);
            return nullptr;
        case Route::Refuse:
            return nullptr;
    }
    auto* popup = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
    wireView(popup, shell);
    g_signal_connect(popup, "ready-to-show", G_CALLBACK(onPopupReadyToShow), data);
    g_signal_connect(popup, "close", G_CALLBACK(onPopupClose), nullptr);
    return GTK_WIDGET(popup);
}

void wireView(WebKitWebView* view, Shell* shell) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), shell);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), shell);
}

// Destroys every window: main, print windows and whatever they left open.
void closeAllWindows() {
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next) g_object_ref(it->data);
    for (GList* it = tops; it; it = it->next) {
        g_signal_handlers_disconnect_by_func(it->data, reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
        gtk_widget_destroy(GTK_WIDGET(it->data));
        g_object_unref(it->data);
    }
    g_list_free(tops);
}

gboolean onQuitSignal(gpointer) {
    // The print dialog runs a nested loop that the main loop waits for: cancel it (its owner
    // destroys it) so the quit is seen. The windows go once the main loop has returned.
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next)
        if (GTK_IS_DIALOG(it->data)) gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
    g_list_free(tops);
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

int failRunning(const std::string& why) {
    std::cerr << "error while running KOVIRA";
    if (!why.empty()) std::cerr << ": " << why;
    std::cerr << '\n';
    return 1;
}

int runWindow(AppContext& ctx, int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) return failRunning("cannot open the display");

    // Web storage (local store, IndexedDB, service worker and its cache, cookies) survives restarts.
    std::string webData = (ctx.dataDir / "webdata").string();
    std::string webCache = (ctx.dataDir / "webcache").string();
    std::string cookieFile = (ctx.dataDir / "webdata" / "cookies.sqlite").string();
    WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new(
        "base-data-directory", webData.c_str(), "base-cache-directory", webCache.c_str(), nullptr);
    WebKitWebContext* webContext = webkit_web_context_new_with_website_data_manager(dataManager);
    if (!dataManager || !webContext) return failRunning("cannot create the web view's storage");
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(webContext),
                                                 cookieFile.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    webkit_cookie_manager_set_accept_policy(webkit_web_context_get_cookie_manager(webContext),
                                            WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);

    Shell shell{ctx.appOrigin};

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new_with_context(webContext);
    if (!window || !view) return failRunning("cannot create the window");
    webkit_web_view_set_settings(WEBKIT_WEB_VIEW(view), settings);
    g_object_unref(settings);

    gtk_widget_set_name(window, ctx.label.c_str());
    gtk_window_set_role(GTK_WINDOW(window), ctx.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), ctx.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), ctx.width, ctx.height);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
    gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    wireView(WEBKIT_WEB_VIEW(view), &shell);

    guint sigSources[] = {
        g_unix_signal_add(SIGINT, onQuitSignal, nullptr),
        g_unix_signal_add(SIGTERM, onQuitSignal, nullptr),
        g_unix_signal_add(SIGHUP, onQuitSignal, nullptr),
    };

    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), ctx.startUrl.c_str());
    gtk_widget_show_all(window);
    gtk_main();

    for (guint id : sigSources) g_source_remove(id);
    // Print windows may still be open; WebKit shuts its views down before the server goes away.
    closeAllWindows();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_object_unref(webContext);
    g_object_unref(dataManager);
    if (ctx.server) ctx.server->stop();
    return 0;
}

}  // namespace

int runDesktop(const DesktopOptions& opts, int argc, char** argv) {
    ContextJob job;
    job.opts = &opts;
    if (opts.serverUrl) {
        ServerAddress addr = checkServerAddress(*opts.serverUrl);
        if (!addr.error.empty()) {
            std::cerr << "kovira desktop: " << addr.error << '\n';
            return 2;
        }
        job.serverStartUrl = addr.startUrl;
    }

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
        if (rc == 0) rc = pthread_create(&thread, &attr, contextThreadMain, &job);
        pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
        std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << '\n';
        return 1;
    }
    pthread_join(thread, nullptr);

    if (!job.result) {
        std::cerr << "kovira desktop: could not build the application context: " << job.error << '\n';
        return 101;
    }
    return runWindow(*job.result, argc, argv);
}

}  // namespace kovira::shell
