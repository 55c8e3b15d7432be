// Module-level code of the units, run by the initialiser in this order.
#pragma once

namespace twk {

void init_main_unit_first();  // imports, __all__, threads, the threading patch
void publish_capi();          // __pyx_capi__
void init_conversion_unit();  // conversion tables and range checks
void init_cast_unit();        // cast and the typed nulls, part of the utilities unit
void init_class_unit();       // jclass, JavaClass and the class model's state
void init_object_unit();      // the instance cache
void init_proxy_unit();       // proxy classes, their registrations and the decorators
void init_array_unit();       // jarray, ArrayClass, JavaArray
void init_import_unit();      // the import hook and asset files
void ready_member_types();
void ready_class_types();
void ready_array_types();
void init_main_unit_last();
void bind_unpickle_functions();  // the unpickling functions of the member types   // tarnwick_init, __test__

}  // namespace twk
