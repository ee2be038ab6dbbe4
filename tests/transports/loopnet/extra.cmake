# Every test program may load loopnet and its variants from bin/: build them first.
add_dependencies(vadevev_test_support loopnet loopnoent loopver loopnots)
