// The bare program of the start-up benchmark: one GTK window with one web view that loads one
// page from a custom scheme and answers the one message the page sends; the page then shows a
// little text. What the real program costs beyond this is its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="UTF-8"><title>bare</title><style>
body { margin: 0; background: #ededf2; color: #1c1c1e; font: 15px sans-serif; }
h1 { margin: 46px 28px 12px; font-size: 26px; } p { margin: 0 28px; color: #6c6c70; }
</style></head><body><script>
window.webkit.messageHandlers.bare.postMessage({ command: 'load_prefs', args: {} }).then(
  (text) => document.body.insertAdjacentHTML('beforeend', `<h1>登录</h1><p>${text}</p>`));
</script></body></html>)HTML";

void on_request(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* page = g_memory_input_stream_new_from_data(kPage, -1, nullptr);
  webkit_uri_scheme_request_finish(request, page, -1, "text/html");
  g_object_unref(page);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(message), "已收到：load_prefs");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* web = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(web, "bare", on_request, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                            "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 414, 860);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
