# The bundled caption fonts, copied from fonts-noto-core (SIL Open Font
# License 1.1) into the resource folder `fonts` beside the program, with the
# package's copyright file. Copied, never linked: the font reader skips links.
set(ORVEK_NOTO_DIR /usr/share/fonts/truetype/noto CACHE PATH "Folder of the fonts-noto-core files")
set(ORVEK_NOTO_COPYRIGHT /usr/share/doc/fonts-noto-core/copyright CACHE FILEPATH
    "Copyright file of fonts-noto-core")
set(bundled_fonts_dir ${CMAKE_CURRENT_BINARY_DIR}/fonts)
set(bundled_font_outputs)
foreach(name NotoSansEthiopic-Regular.ttf NotoSansEthiopic-Bold.ttf NotoSans-Regular.ttf
             NotoSans-Bold.ttf NotoSerifEthiopic-Regular.ttf NotoSerifEthiopic-Bold.ttf)
  add_custom_command(OUTPUT ${bundled_fonts_dir}/${name}
                     COMMAND ${CMAKE_COMMAND} -E copy ${ORVEK_NOTO_DIR}/${name} ${bundled_fonts_dir}/${name}
                     DEPENDS ${ORVEK_NOTO_DIR}/${name} VERBATIM)
  list(APPEND bundled_font_outputs ${bundled_fonts_dir}/${name})
endforeach()
# Its extension keeps it out of the font list.
add_custom_command(OUTPUT ${bundled_fonts_dir}/fonts-noto-core.copyright
                   COMMAND ${CMAKE_COMMAND} -E copy ${ORVEK_NOTO_COPYRIGHT}
                           ${bundled_fonts_dir}/fonts-noto-core.copyright
                   DEPENDS ${ORVEK_NOTO_COPYRIGHT} VERBATIM)
list(APPEND bundled_font_outputs ${bundled_fonts_dir}/fonts-noto-core.copyright)
add_custom_target(orvek_bundled_fonts ALL DEPENDS ${bundled_font_outputs})
# The folder that holds `fonts`: the tests build the list from it.
set_target_properties(orvek_bundled_fonts PROPERTIES RESOURCE_DIR ${CMAKE_CURRENT_BINARY_DIR})
add_dependencies(orvek_app orvek_bundled_fonts)
