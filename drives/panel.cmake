# The drive panel widget, its JPEG decoding and the shared sound player.
target_sources(halvex_gui PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DrivePanel.h ${CMAKE_CURRENT_LIST_DIR}/DrivePanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JpegImage.h ${CMAKE_CURRENT_LIST_DIR}/JpegImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SoundPlayer.h ${CMAKE_CURRENT_LIST_DIR}/SoundPlayer.cpp)
