# gzip -9n INPUT > OUTPUT, run at build time (cmake -P -DINPUT=... -DOUTPUT=...).
execute_process(COMMAND gzip -9n -c "${INPUT}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${INPUT}")
endif()
