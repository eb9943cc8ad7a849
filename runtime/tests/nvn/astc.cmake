# The ASTC transcoder: CPU decoding against the astcenc program, our BC7 encoder, the storage
# policy, the cache bookkeeping and upgrade queue, and the GPU transcoder's planning.
qorn_add_test(NAME nvn_astc_transcode_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/astc_transcode_test.cpp TIMEOUT 120)
