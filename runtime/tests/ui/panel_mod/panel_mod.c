/* A code mod's settings panel, built as its own shared library against the public mod API: it
 * draws red text and leaves two tree nodes and a disabled block open for the host to close. */
#include <qorn/mod_api.h>

__attribute__((visibility("default"))) void test_panel_draw(const QornModUiApi* ui, void* user) {
    (void)user;
    ui->text_colored(0xFF0000FFu, "RED RED RED RED RED RED RED RED");
    ui->text_colored(0xFF0000FFu, "RED RED RED RED RED RED RED RED");
    ui->separator("Section");
    ui->end_disabled(); /* unmatched: nothing happens */
    static int32_t flag = 1;
    ui->checkbox("flag", &flag);
    ui->checkbox("null", 0);
    if (ui->tree_node("one", 1)) {
        if (ui->tree_node("two", 1)) {
            if (ui->tree_node("three", 1)) {
                ui->text("inside");
                ui->tree_pop();
            }
        }
    }
    ui->begin_disabled(1);
    ui->button("disabled");
}
