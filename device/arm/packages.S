/* The packages and the block-CRC partition the test program reads, embedded in its image as they came from the host. */
    .section .rodata.packages, "a"
    .balign 4
    .global good_package, good_package_end, damaged_package, damaged_package_end
    .global partition, partition_end
    .global signed_package, signed_package_end, tampered_package, tampered_package_end
    .global otherkey_package, otherkey_package_end, trusted_key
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
    .balign 4
signed_package:
    .incbin "signed.zox"
signed_package_end:
    .balign 4
tampered_package:
    .incbin "tampered.zox"
tampered_package_end:
    .balign 4
otherkey_package:
    .incbin "otherkey.zox"
otherkey_package_end:
trusted_key:
    .incbin "trusted.key"
