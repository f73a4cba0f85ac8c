/* The packages and the block-CRC partition the test program reads, embedded in its image as they came from the host. */
    .section .rodata.packages, "a"
    .balign 4
    .global good_package, good_package_end, damaged_package, damaged_package_end
    .global partition, partition_end
good_package:
    .incbin "good.zox"
good_package_end:
    .balign 4
damaged_package:
    .incbin "damaged.zox"
damaged_package_end:
    .balign 4
partition:
    .incbin "partition.bin"
partition_end:
