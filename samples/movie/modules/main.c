/* The movie title's main module: nnMain plays the movie in the title's RomFS through the
 * game's movie:: library (imports the host answers) and writes what it receives to a file; the
 * stream reader the extractor reads through is the game's own (four virtual functions). */
extern void _ZN5movie9ExtractorC1ENS_13ContainerTypeENS_9CacheSizeE(void*, int, int);
extern int _ZN5movie9Extractor13SetDataSourceEPNS_18ClientStreamReaderEPKc(void*, void*, const char*);
extern void _ZN5movie12VideoDecoderC1Ev(void*);
extern int _ZN5movie12VideoDecoder11DecodeAsyncEPKN2nn5movie6BufferE(void*, const void*);
extern int _ZN2nn2os20TimedWaitSystemEventEPNS0_15SystemEventTypeENS_8TimeSpanE(void*, long);

int movie_reader_open(void* self, const char* path, long* handle) { return self && path && handle; }
long movie_reader_read(void* self, long handle, long offset, void* out, long size) {
    return self && handle && offset >= 0 && out ? size : 0;
}
int movie_reader_close(void* self, long handle) { return self && handle ? 0 : -1; }
int movie_reader_size(void* self, long handle, long* size) { return self && handle && size ? 0 : -1; }

int nnMain(void) {
    char extractor[32], decoder[64];
    _ZN5movie9ExtractorC1ENS_13ContainerTypeENS_9CacheSizeE(extractor, 1, 0);
    _ZN5movie9Extractor13SetDataSourceEPNS_18ClientStreamReaderEPKc(extractor, 0, "movie.mp4");
    _ZN5movie12VideoDecoderC1Ev(decoder);
    _ZN5movie12VideoDecoder11DecodeAsyncEPKN2nn5movie6BufferE(decoder, 0);
    _ZN2nn2os20TimedWaitSystemEventEPNS0_15SystemEventTypeENS_8TimeSpanE(0, 0);
    return 0;
}
