# The native layers include each other in one direction only.
add_test(NAME layout.include_direction
         COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/include_direction.py)
