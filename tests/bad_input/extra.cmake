# Bad machines are also shown with tkraid-lab, which must refuse them clearly.
if(TARGET tkraid-lab)
  add_dependencies(test_${area} tkraid-lab)
endif()
