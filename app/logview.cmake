target_sources(halvex_gui PRIVATE ActivityLogView.h ActivityLogView.cpp)
