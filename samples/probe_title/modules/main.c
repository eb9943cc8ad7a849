/* The probe title's main module: the game's state (writable data, hashed by the harness), a
 * read-only banner, the frame function the harness hooks, and nnMain with the game loop. */
struct probe_game {
    float pos[3];
    float vel[3];
    double igt;
    unsigned char world[16];
    unsigned char area[16];
    unsigned char warp_world[16];
    unsigned char warp_area[16];
    int hp;
    int loader_busy;  /* frames the resource loader stays busy */
    int warp_pending; /* 1 while a warp waits for its load */
    unsigned frames;
    unsigned presses;      /* A presses seen (rising edges) */
    unsigned prev_buttons;
    unsigned items[41];
};
struct probe_game probe_game = {.hp = 100, .loader_busy = 30, .world = {1}, .area = {0xA1}};
const char probe_banner[32] = "probe title: known bytes";
void probe_frame(void) {}
long probe_twice(long x) { return 2 * x; }
int nnMain(void) {
    for (;;) {
        probe_frame();
        probe_game.frames += 1;
    }
}
