# The settings file "halvex.ini" and the stored form of pending printer output.
target_sources(halvex_core PRIVATE SettingsFile.h SettingsFile.cpp PrintBufferCodec.h
                                  PrintBufferCodec.cpp)
