# The settings file "halvex.ini" and the stored form of pending printer output.
target_sources(halvex_gui PRIVATE SettingsFile.h SettingsFile.cpp PrintBufferCodec.h
                                  PrintBufferCodec.cpp)
