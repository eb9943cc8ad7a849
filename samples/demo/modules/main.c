/* The demo's main module: imports from the sdk and a subsdk, exports nnMain. */
extern int sdk_add(int, int);
extern long sdk_tick(void);
extern int subsdk0_value(void);
int main_state = 3;
int* main_state_ptr = &main_state;
int nnMain(void) { return sdk_add(main_state, subsdk0_value()) + (int)sdk_tick(); }
/* The game's command-memory callback: adds a chunk when a command buffer runs out. */
void demo_cmdmem_callback(void* cmdbuf, int event, long size, void* data) {
    (void)cmdbuf, (void)event, (void)size, (void)data;
}
/* The recording part's memory callback. */
void demo_recording_callback(void* cmdbuf, int event, long size, void* data) {
    (void)cmdbuf, (void)event, (void)size, (void)data;
}
/* The game's frame update, called once a frame by the frame loop: the play layer hooks it. */
void game_frame_update(void) {}
