# The output pass and the spatial upscalers on lavapipe (validation and synchronization
# validation on): encode modes against a Python reference, placement, FSR 1 against reference
# images of the published algorithm (tools/fsr1_reference.py, numpy) and near ImageMagick's
# Lanczos, NIS-like scaling limits.
qorn_add_test(NAME output_pass_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/output_pass_test.cpp LABELS unit TIMEOUT 120)
target_compile_definitions(output_pass_test PRIVATE OUTPUT_REFERENCE_PY="${CMAKE_CURRENT_LIST_DIR}/output_reference.py")
target_compile_definitions(output_pass_test PRIVATE FSR1_REFERENCE_PY="${PROJECT_SOURCE_DIR}/tools/fsr1_reference.py")
